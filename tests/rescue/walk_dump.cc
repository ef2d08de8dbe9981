// tavrel-walk-dump REFERENCE RECORDING
//
// Walks the media of a recording cut short with the stream of a healthy
// reference and prints what the walk found, one line a sample in file
// order, then its gaps and the stretch after the last sample:
//
//   V off size key decode present     a picture (times in frames)
//   A off size samples                an audio sample (or a piece of them)
//   G off len zeros                   a gap the walk went on after
//   T off len zeros open              the stretch after the last sample
//   U pictures bytes                  pictures left out, unplaced
//
// For the rescue stages, which compare it with the original index.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "mp4/damaged.h"
#include "mp4/media_walk.h"
#include "mp4/tail.h"
#include "platform/fs.h"

namespace tavrel {
namespace {

int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "tavrel-walk-dump: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrel-walk-dump REFERENCE RECORDING\n");
    return 2;
  }
  mp4File ref;
  Error err = mp4OpenTail(argv[1], &ref);
  if (!err.ok()) return Fail(argv[1], err);
  mp4Stream stream;
  err = mp4StreamOf(ref, &stream);
  if (!err.ok()) return Fail(argv[1], err);
  File f;
  err = OpenRead(argv[2], &f);
  if (!err.ok()) return Fail(argv[2], err);
  mp4Damaged d;
  mp4HeadKind kind;
  std::string why;
  err = mp4ReadDamaged(f, &d, &kind, &why);
  if (!err.ok()) return Fail(argv[2], err);
  if (kind != mp4HeadKind::kDamaged) return Fail(argv[2], Error::New("not cut short: " + why));
  mp4Found found;
  err = mp4FindSamples(f, d.DataStart, d.FileSize, stream, &found);
  if (!err.ok()) return Fail(argv[2], err);
  std::vector<std::pair<int64_t, std::string>> lines;
  for (const mp4FoundVideo& v : found.Video) {
    char b[128];
    std::snprintf(b, sizeof b, "V %lld %u %d %lld %lld", static_cast<long long>(v.Off), v.Size,
                  v.Key ? 1 : 0, static_cast<long long>(v.Decode), static_cast<long long>(v.Present));
    lines.push_back({v.Off, b});
  }
  for (const mp4FoundAudio& a : found.Audio) {
    char b[96];
    std::snprintf(b, sizeof b, "A %lld %u %u", static_cast<long long>(a.Off), a.Size, a.Samples);
    lines.push_back({a.Off, b});
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [off, line] : lines) std::printf("%s\n", line.c_str());
  for (const mp4Gap& g : found.Gaps) {
    std::printf("G %lld %lld %lld\n", static_cast<long long>(g.Off), static_cast<long long>(g.Len),
                static_cast<long long>(g.ZeroBytes));
  }
  std::printf("T %lld %lld %lld %lld\n", static_cast<long long>(found.Tail.Off),
              static_cast<long long>(found.Tail.Len), static_cast<long long>(found.Tail.ZeroBytes),
              static_cast<long long>(found.OpenBytes));
  int64_t unplaced_bytes = 0;
  for (const mp4FoundVideo& v : found.Unplaced) unplaced_bytes += v.Size;
  std::printf("U %zu %lld\n", found.Unplaced.size(), static_cast<long long>(unplaced_bytes));
  return 0;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) { return tavrel::Main(argc, argv); }
