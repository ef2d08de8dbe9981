// The files a command handles, from its path arguments, and what could not
// be looked into on the way.

#ifndef TAVREL_CLI_COLLECT_H_
#define TAVREL_CLI_COLLECT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrel {

// What a collection could not look into: folders below a named one that
// could not be listed, and entries whose status could not be read (each
// might have been a recording or a folder holding some).
struct Unreadable {
  int64_t folders = 0;
  int64_t entries = 0;
};

// Files named directly are taken as typed; folders are searched for .mp4
// files (into sub-folders only when recursive).  The result is sorted
// byte-wise; duplicates are kept.  What could not be looked into below a
// named folder gets a line on standard error and is counted in *unread
// (an entry only when it could have mattered); a named path that cannot be
// read fails the whole collection.  A journal in a folder searched whose
// recording was renamed or moved gets a line on standard error too.
Error collectFiles(const std::vector<std::string>& args, bool recursive,
                   std::vector<std::string>* files, Unreadable* unread);

// collectFiles for a command: no file at all is an error ("no .mp4 files
// found", with what could not be read); *unread_err is the closing note's
// part about what could not be read.  The reports of the run learn the
// names they must tell apart (uiNamesOfRun).
Error collectRecordings(const std::vector<std::string>& args, bool recursive,
                        std::vector<std::string>* files, Error* unread_err);

// The count of what could not be read, for the line that sums up a run;
// no error when nothing was missed.
Error UnreadableError(const Unreadable& unread);

// Where the extension begins: the last "." of the text after the last
// separator, or npos when that text has none.
size_t ExtensionStart(const std::string& path);

}  // namespace tavrel

#endif  // TAVREL_CLI_COLLECT_H_
