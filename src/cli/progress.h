// Progress of long work (hashing or copying a whole recording) as one line on
// standard error, redrawn in place while the work goes on:
//
//   REC_0001.MP4  1.2 GB / 4.0 GB  30%  312 MB/s  0:09 left  file 2 of 5
//
// The line appears only once a file's work has lasted half a second, so quick
// runs look as they always did; it is redrawn at most ten times a second and
// blanked again by End, before the file's report is printed, so the screen
// ends up holding the report alone.  A disabled Progress (standard error is
// no terminal) writes nothing and hands out no callback, which keeps piped
// and captured output byte for byte as without it.

#ifndef TAVREL_CLI_PROGRESS_H_
#define TAVREL_CLI_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/progress_func.h"

namespace tavrel {

// What the line shows at one moment.
struct ProgressState {
  std::string name;       // final element of the path
  int64_t done = 0;
  int64_t total = 0;
  double seconds = 0;     // since the work began
  size_t index = 0;       // 1-based
  size_t count = 0;       // files in the run; "file N of M" only when > 1
};

// The line for state in at most width-1 columns, the last one being left
// free so that no terminal wraps; the name is shortened in its middle when
// the line would not fit.  Empty when nothing useful fits.
std::string ProgressLine(const ProgressState& state, int width);

// Bytes in decimal units: "950 B", "12.3 MB", "4.0 GB".
std::string ProgressBytes(int64_t n);

// How many columns a terminal gives to text (wide East Asian characters take
// two); control characters and broken UTF-8 count as the "?" shown instead.
int DisplayWidth(std::string_view text);

// Where the line is drawn, and the clock; a test passes its own.
struct ProgressIo {
  std::function<int64_t()> now_ms;
  std::function<int()> columns;
  std::function<void(std::string_view)> write;
  // Told how many columns a drawn line covers (0 once blanked), so that an
  // interrupt can blank it too.
  std::function<void(int)> showing;
};
ProgressIo StderrProgressIo();

class Progress {
 public:
  Progress(size_t file_count, bool enabled, ProgressIo io = StderrProgressIo());
  ~Progress() { End(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The next file, 1-based; its clock starts with its first Update.
  void Begin(const std::string& path, size_t index);
  void Update(int64_t done, int64_t total);
  // Blanks the line if one is drawn.
  void End();
  // Update as a callback for the work, or none when disabled.
  ProgressFunc Func();

 private:
  bool enabled_;
  ProgressIo io_;
  ProgressState state_;
  bool started_ = false;
  int64_t start_ms_ = 0;
  int64_t drawn_ms_ = 0;
  int drawn_columns_ = 0;  // of the line on screen; 0 when none
};

}  // namespace tavrel

#endif  // TAVREL_CLI_PROGRESS_H_
