// How long work (hashing, copying a recording) tells of its advance, without
// knowing who draws it.

#ifndef TAVREL_BASE_PROGRESS_FUNC_H_
#define TAVREL_BASE_PROGRESS_FUNC_H_

#include <cstdint>
#include <functional>

namespace tavrel {

// Told by long work how many of its total bytes are done.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

}  // namespace tavrel

#endif  // TAVREL_BASE_PROGRESS_FUNC_H_
