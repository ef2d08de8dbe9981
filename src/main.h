// The program's entry and its two commands.
//
// RunMain reads the command word and dispatches; cmdCheck and cmdRepair take
// the arguments after the command word and return one error that sums up the
// run.  collectFiles turns path arguments into the ordered list of files a
// command handles one by one.

#ifndef TAVREL_MAIN_H_
#define TAVREL_MAIN_H_

#include <string>
#include <vector>

#include "error.h"

namespace tavrel {

// The whole program: returns the process exit status (0, 1 or 2).
int RunMain(const std::vector<std::string>& args);

Error cmdCheck(const std::vector<std::string>& args);
Error cmdRepair(const std::vector<std::string>& args);

// Files named directly are taken as typed; folders are searched for .mp4
// files (into sub-folders only when recursive).  The result is sorted
// byte-wise; duplicates are kept.
Error collectFiles(const std::vector<std::string>& args, bool recursive,
                   std::vector<std::string>* files);

}  // namespace tavrel

#endif  // TAVREL_MAIN_H_
