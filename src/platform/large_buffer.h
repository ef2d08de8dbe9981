// Memory for large buffers that are filled once and then only read, such as
// a recording's index as it comes from the file or as it is serialized.
//
// Implemented in platform/large_buffer.cpp.  Where the system offers it,
// such a buffer is backed by huge pages: a 16 MB index then costs a few page
// faults instead of thousands, and on a virtual machine those faults were
// most of the time a check took.  Elsewhere it is plain heap memory.  The
// bytes are not initialized.

#ifndef TAVREL_PLATFORM_LARGE_BUFFER_H_
#define TAVREL_PLATFORM_LARGE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrel {

// A buffer of n bytes (at least one), freed with its last owner; null only
// when memory is exhausted.
std::shared_ptr<uint8_t> AllocLargeBuffer(size_t n);

// Asks for the same huge pages for n bytes at p of memory allocated
// elsewhere (a vector's reserved capacity) before they are first written;
// only whole huge pages inside the range are affected.
void AdviseLargeBuffer(const void* p, size_t n);

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_LARGE_BUFFER_H_
