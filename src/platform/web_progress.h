// How far long work of the browser build has got, told to the page's
// worker: a rescue's walk reads the whole media of a recording, and a
// person waits for it.  The worker hears it through
// Module.tavrelProgress(done, total), when it gave one.  Only the browser
// build (web_progress.cpp) defines it.

#ifndef TAVREL_PLATFORM_WEB_PROGRESS_H_
#define TAVREL_PLATFORM_WEB_PROGRESS_H_

#include <cstdint>

namespace tavrel {

void WebTellProgress(int64_t done, int64_t total);

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_WEB_PROGRESS_H_
