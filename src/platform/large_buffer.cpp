#include "platform/large_buffer.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrel {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {

// Below this a buffer is not worth a huge page of its own.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace
#endif

std::shared_ptr<uint8_t> AllocLargeBuffer(size_t n) {
  if (n == 0) n = 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n >= kHugePage) {
    size_t len = (n + kHugePage - 1) / kHugePage * kHugePage;
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, len) != 0) return nullptr;
    // Only advice: where huge pages are off the buffer is still usable.
    madvise(p, len, MADV_HUGEPAGE);
    return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { free(q); });
  }
#endif
  return std::shared_ptr<uint8_t>(new (std::nothrow) uint8_t[n], std::default_delete<uint8_t[]>());
}

void AdviseLargeBuffer(const void* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  uintptr_t last = (begin + n) / kHugePage * kHugePage;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace tavrel
