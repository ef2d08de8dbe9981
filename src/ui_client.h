// The console wording of this edition: usage text, version line, the
// improvement sentences and the report lines of check and optimize.  Every
// line a user reads comes from here; the commands decide when to call.

#ifndef TAVREL_UI_CLIENT_H_
#define TAVREL_UI_CLIENT_H_

#include <string>

namespace tavrel {

// Writes the usage text to standard error.
void uiUsage();

// "tavrel 1.0.2  (build REV, DATE)" without a line break.
std::string versionString();

}  // namespace tavrel

#endif  // TAVREL_UI_CLIENT_H_
