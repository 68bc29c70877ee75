#include "heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kithsail {

void prepare_heap() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return;
#else
  // The first step is address space only: pages become memory when they
  // are first written, so a small run stays small.
  constexpr std::size_t FIRST_STEP = std::size_t{512} << 20;
  constexpr std::size_t STEP = std::size_t{64} << 20;
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  constexpr std::size_t BLOCK = std::size_t{64} << 10;  // below the size malloc maps on its own
  // The helper threads that read and list local collections allocate from
  // this same heap rather than from arenas of their own, whose fresh pages
  // would again be faulted in one small page at a time.
  mallopt(M_ARENA_MAX, 1);
  if (mallopt(M_TOP_PAD, static_cast<int>(FIRST_STEP)) != 1 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * FIRST_STEP)) != 1)
    return;

  // Take the first step now, so that the region it adds is known: small
  // blocks until the heap's end moves, then give them back (they stay in
  // the heap: the trim threshold is above the step).
  auto end_of_heap = [] { return reinterpret_cast<std::uintptr_t>(sbrk(0)); };
  const std::uintptr_t before = end_of_heap();
  std::array<void*, 64> blocks{};
  std::size_t taken = 0;
  while (taken < blocks.size() && end_of_heap() == before) {
    blocks[taken] = std::malloc(BLOCK);
    if (!blocks[taken]) break;
    ++taken;
  }
  for (std::size_t i = 0; i < taken; ++i) std::free(blocks[i]);
  mallopt(M_TOP_PAD, static_cast<int>(STEP));
  const std::uintptr_t after = end_of_heap();
  const std::uintptr_t start = (before + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (after > start && after - start >= HUGE_PAGE)
    madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
#endif
}

}  // namespace kithsail
