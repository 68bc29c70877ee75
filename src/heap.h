// The process heap's set-up: grown in large steps that the kernel may back
// with huge pages. A sync holds whole collections in memory for a moment
// (a single file of 50,000 events is some 100 MB of item texts), and
// faulting that fresh memory in one 4 KiB page at a time cost up to half of
// a sync that finds nothing to do.
#pragma once

namespace kithsail {

// Call first in main, before the work starts. Reserves 512 MiB of address
// space for the heap at once (memory only where written) and asks the kernel
// to back it with transparent huge pages (a request only: with huge pages
// off it changes nothing); later the heap grows 64 MiB at a time; what the
// allocator frees is kept for reuse instead of being given back. Never
// fails; does nothing under AddressSanitizer, which brings its own
// allocator.
void prepare_heap() noexcept;

}  // namespace kithsail
