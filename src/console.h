// Console output: standard output and standard error, written through at
// once on every call so that lines of both streams interleave in call order.
// Tests can capture both streams in memory.

#ifndef TAVREL_CONSOLE_H_
#define TAVREL_CONSOLE_H_

#include <string>
#include <string_view>

namespace tavrel {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// While a ConsoleCapture lives, output goes to its strings instead; "both"
// records the two streams interleaved in call order.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string out;
  std::string err;
  std::string both;
};

}  // namespace tavrel

#endif  // TAVREL_CONSOLE_H_
