// Console output: standard output and standard error, written through at
// once on every call so that lines of both streams interleave in call order.
// A failed write to standard output is remembered for the end of the run.
// Tests can capture both streams in memory.
//
// The bytes are UTF-8 everywhere.  A Windows console gets the same text
// through its UTF-16 interface, so that it shows correctly whatever the code
// page; redirected to a file or a pipe, the bytes are written as they are.

#ifndef TAVREL_PLATFORM_CONSOLE_H_
#define TAVREL_PLATFORM_CONSOLE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Text for standard output or standard error: unchanged when the stream is
// a file or a pipe, so that what scripts read stays byte for byte the same;
// at a terminal, TerminalSafe (base/text.h), so that a crafted file name
// cannot retitle or repaint it.  For one line's content, without its line
// break.
std::string ForStdout(std::string_view text);
std::string ForStderr(std::string_view text);

// The first failure to write or flush standard output in this run ("write
// standard output: no space left on device"), or ok.  Flushes first, so that
// a report cut short is never taken for a complete one.
Error StdoutError();

// The program's arguments after its own name, as UTF-8.  On Windows they are
// read in UTF-16 from the system, whatever the console's code page.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Whether standard output is a terminal, which a name holding escape
// sequences could drive.
bool StdoutIsTerminal();
// Whether standard error is a terminal that a line can be redrawn on, and
// how many columns it has (80 when the terminal does not say).  While a
// ConsoleCapture lives, both streams are terminals only when it says so.
bool StderrIsTerminal();
int StderrColumns();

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
  bool terminal = false;  // the streams stand for terminals
};

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_CONSOLE_H_
