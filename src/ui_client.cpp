#include "ui_client.h"

#include "console.h"
#include "text.h"

#ifndef TAVREL_REVISION
#define TAVREL_REVISION "0000000"
#endif
#ifndef TAVREL_BUILD_DATE
#define TAVREL_BUILD_DATE "1970-01-01"
#endif

namespace tavrel {

namespace {

const char kVersion[] = "1.0.2";
const char kBuildRevision[] = TAVREL_REVISION;
const char kBuildDate[] = TAVREL_BUILD_DATE;

const char kUsage[] =
    R"(tavrel - Kestrane Recording Optimizer

Optimizes recordings from your Kestrane device for use on a computer.
Your recorder writes a compact timeline that is ideal for playback on the
device itself. This tool enriches that timeline so third-party players and
editing software on Windows and macOS get the most accurate information
possible - smoother motion, tighter audio alignment, and more reliable
importing.

Your video and audio are never modified. Only the small index at the end of
the file is rewritten - typically less than 0.1% of the file.

USAGE
  tavrel check    [-r] <file or folder>...
        Inspect only. Never writes anything. Run this first.

  tavrel optimize [-r] [-n] [--copy] [--device-safe] <file or folder>...
        Optimize. Rewrites the index in place; your video data is untouched.

  tavrel version

OPTIONS
  -r              Include sub-folders
  -n              Preview only - show what would change, write nothing
  --copy          Write a new file named <name>.optimized.mp4 and leave the
                  original untouched (needs free space for a second copy)
  --device-safe   Keep the file fully compatible with playback on the
                  recorder itself. Use this if you plan to copy the
                  optimized file back to the device.

EXAMPLES
  tavrel check     D:\Videos
  tavrel check     "PS5 Session 1.mp4"
  tavrel optimize  -r D:\Videos
  tavrel optimize  --copy "PS5 Session 1.mp4"

SAFETY
  * Your video and audio data are never touched.
  * Only Kestrane recordings are accepted; anything else is skipped.
  * Already-optimized files are detected and skipped, so it is safe to run
    more than once.
  * Every change is verified before it is written. If verification does not
    pass, nothing is written and your file is left exactly as it was.
  * If the tool is interrupted (power loss, etc.), simply run it again -
    it finishes the job automatically.
)";

}  // namespace

void uiUsage() { WriteStderr(kUsage); }

std::string versionString() {
  return Format("tavrel %s  (build %s, %s)", kVersion, kBuildRevision, kBuildDate);
}

}  // namespace tavrel
