#include "util/random.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "util/digest.h"
#include "util/exceptions.h"

namespace kithsail {

// Each call into the system's generator costs a system call (its fork
// check). The process never forks without executing another program, so no
// two processes share a block.
void random_bytes(unsigned char* out, size_t n) {
  thread_local std::array<unsigned char, 512> block;
  thread_local size_t used = block.size();
  while (n > 0) {
    if (used == block.size()) {
      if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1)
        throw SystemError("Cannot get random bytes from the system");
      used = 0;
    }
    size_t take = std::min(n, block.size() - used);
    std::memcpy(out, block.data() + used, take);
    OPENSSL_cleanse(block.data() + used, take);
    used += take;
    out += take;
    n -= take;
  }
}

std::string random_chars(size_t n, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();  // rejects the biased tail
  std::string out;
  while (out.size() < n) {
    std::array<unsigned char, 16> buf;
    random_bytes(buf.data(), buf.size());
    for (unsigned char b : buf)
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    throw SystemError("No random bytes could be had from the system.");
  return to_hex(buffer.data(), buffer.size());
}

}  // namespace kithsail
