// The files a page hands to the browser build, which fs.h then finds.
//
// The page's worker registers each file the user dropped under the path the
// page shows for it ("DCIM/100MEDIA/REC_0001.MP4"), with the handle its
// reader knows it by, its size and its modification time.  Folders are the
// prefixes of those paths; the tree's root is "/" and also the folder that
// relative paths start from.  The reader is the worker's
// Module.tavrelRead(handle, address, count, offset), which copies up to
// count bytes from offset into the module's memory and returns how many it
// copied (fewer only at the end of the file), or -1 when the browser could
// not read them.  Only the browser build (fs_web.cpp) defines these.

#ifndef TAVREL_PLATFORM_WEB_FILES_H_
#define TAVREL_PLATFORM_WEB_FILES_H_

#include <cstdint>
#include <string>

namespace tavrel {

void WebAddFile(const std::string& path, int handle, int64_t size, int64_t mtime_ms);
// Forgets every file.
void WebClearFiles();

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_WEB_FILES_H_
