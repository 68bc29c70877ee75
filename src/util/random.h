// Random bytes and texts from a cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kithsail {

// Fills `out` with `n` random bytes. Draws from the system's generator a
// block at a time, so that the many small draws of a sync (one file name
// per item) cost no system call each; SystemError when none can be had.
void random_bytes(unsigned char* out, std::size_t n);

// `n` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_chars(std::size_t n, std::string_view alphabet);

// `bytes` random bytes from a cryptographic source, in hexadecimal;
// SystemError when none can be had.
std::string random_hex(std::size_t bytes);

}  // namespace kithsail
