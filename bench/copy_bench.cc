// Writes a copy of SRC to DST the way `optimize --copy` does: the bytes
// before the index streamed from the source, then the new tail region from
// memory, through a temporary file that is flushed, closed and renamed.
// The last MiB of SRC stands in for the new tail, so DST equals SRC and the
// result can be checked with cmp.  Timing is left to bench/copy_vs_cp.sh,
// which runs `cp` + `sync -f` beside it.

#include <algorithm>
#include <string>

#include "mp4/atomic.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace {

tavrel::Error Run(const std::string& src, const std::string& dst) {
  tavrel::FileInfo info;
  tavrel::Error err = tavrel::Stat(src, &info);
  if (!err.ok()) return err;
  int64_t tail = std::min<int64_t>(info.size, 1 << 20);
  int64_t moov_off = info.size - tail;
  tavrel::Bytes payload(static_cast<size_t>(tail));
  {
    tavrel::File f;
    err = tavrel::OpenRead(src, &f);
    if (!err.ok()) return err;
    size_t got = 0;
    err = f.ReadAt(payload.data(), payload.size(), moov_off, &got);
    if (!err.ok()) return err;
    if (got != payload.size()) return tavrel::Error::New("source changed while reading");
  }
  tavrel::mp4Target target{src, info};
  return tavrel::mp4WriteCopyFunc(dst, tavrel::mp4WriteCopyStreaming(target, moov_off, payload));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    tavrel::WriteStderr("usage: copy_bench SRC DST\n");
    return 2;
  }
  tavrel::Error err = Run(argv[1], argv[2]);
  if (!err.ok()) {
    tavrel::WriteStderr("copy_bench: " + err.message() + "\n");
    return 1;
  }
  return 0;
}
