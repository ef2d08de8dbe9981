#ifdef __EMSCRIPTEN__

#include "platform/web_progress.h"

#include <emscripten.h>

// As doubles, as the reader's counts cross (fs_web.cpp).
EM_JS(void, tavrel_web_progress, (double done, double total), {
  if (Module.tavrelProgress) Module.tavrelProgress(done, total);
});

namespace tavrel {

void WebTellProgress(int64_t done, int64_t total) {
  tavrel_web_progress(static_cast<double>(done), static_cast<double>(total));
}

}  // namespace tavrel

#endif  // __EMSCRIPTEN__
