// check of one file for the page: the report check prints of it, its
// record, and the verdict the page shows it under.

#ifndef TAVREL_WEB_CHECK_FILE_H_
#define TAVREL_WEB_CHECK_FILE_H_

#include <string>

#include "mp4/probe.h"

namespace tavrel {

struct webCheckResult {
  // "optimal", "can-optimize", "cut-short", "damaged" or "not-recording".
  std::string Verdict;
  std::string Report;  // as `tavrel check PATH` prints it
  bool Read = false;   // Probe holds the file's record
  mp4Probe Probe;
};

webCheckResult webCheckFile(const std::string& path);

}  // namespace tavrel

#endif  // TAVREL_WEB_CHECK_FILE_H_
