#include "cli/commands.h"

#include "base/text.h"
#include "cli/ui_client.h"
#include "platform/console.h"

namespace tavrel {

int RunMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    uiUsage();
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    uiUsage();
    return 0;
  }
  Error err;
  if (word == "-v" || word == "version" || word == "--version") {
    WriteStdout(versionString() + "\n");
  } else if (word == "check") {
    err = cmdCheck(rest);
  } else if (word == "optimize" || word == "repair") {
    err = cmdRepair(rest);
  } else {
    WriteStderr(Format("%s %q\n\n", "Unknown command:", word));
    uiUsage();
    return 2;
  }
  // A report that did not reach its reader is a failed run, whatever the
  // command thought of its files.  A command that already named the write
  // error is not told it twice.
  Error out_err = StdoutError();
  if (!out_err.ok() && err.message().find(out_err.message()) == std::string::npos) {
    err = Also(err, out_err);
  }
  if (!err.ok()) {
    WriteStderr(Format("\n%s %v\n", "Note:", ForStderr(err.message())));
    return 1;
  }
  return 0;
}

}  // namespace tavrel

#ifndef TAVREL_NO_ENTRY
int main(int argc, char** argv) {
  return tavrel::RunMain(tavrel::CommandLineArgs(argc, argv));
}
#endif
