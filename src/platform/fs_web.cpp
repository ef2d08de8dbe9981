// The file-system layer in the browser: the files a page handed over
// (web_files.h), read through its worker's synchronous reader, and nothing
// else.  Nothing can be written: a page never changes a recording, so every
// call that would create, change or remove a file fails with "read-only
// file system".  The path helpers and the buffered writer are fs.cpp's.
// What a walk asks for ahead is read in large blocks (web_ahead.h).

#ifdef __EMSCRIPTEN__

#include <emscripten.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/fs.h"
#include "platform/web_ahead.h"
#include "platform/web_files.h"

// Counts and offsets cross as doubles: exact up to 2^53, and no 64-bit
// integer crosses into JavaScript on this old a toolchain.
EM_JS(double, tavrel_web_read, (int handle, void* buf, double n, double off), {
  return Module.tavrelRead(handle, buf, n, off);
});

namespace tavrel {

namespace {

struct WebFile {
  int handle = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

struct OpenFile {
  WebFile file;
  int64_t pos = 0;
  WebAhead ahead;
};

std::map<std::string, WebFile>& Files() {
  static std::map<std::string, WebFile> files;
  return files;
}

std::map<int, OpenFile>& Open() {
  static std::map<int, OpenFile> open;
  return open;
}

// One reader call copies at most this much, so that the browser's buffer
// for it stays small whatever the caller asks for.
constexpr int64_t kReadPiece = int64_t{16} << 20;

// Up to n bytes at off straight from the browser, in pieces of at most
// kReadPiece; false where the browser could not read them.
bool ReadFromBrowser(int handle, uint8_t* p, size_t n, int64_t off, size_t* got) {
  size_t done = 0;
  while (done < n) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(n - done), kReadPiece);
    const double r = tavrel_web_read(handle, p + done, static_cast<double>(want),
                                     static_cast<double>(off + static_cast<int64_t>(done)));
    if (r < 0) {
      *got = done;
      return false;
    }
    done += static_cast<size_t>(r);
    if (r < static_cast<double>(want)) break;
  }
  *got = done;
  return true;
}

// The key of a path: relative to the root, without "." or empty elements.
std::string Key(const std::string& path) {
  std::string p = Clean(path);
  if (p == "." || p == "/") return "";
  return p[0] == '/' ? p.substr(1) : p;
}

const WebFile* Find(const std::string& path) {
  auto it = Files().find(Key(path));
  return it == Files().end() ? nullptr : &it->second;
}

bool IsFolder(const std::string& path) {
  const std::string key = Key(path);
  if (key.empty()) return true;
  auto it = Files().lower_bound(key + "/");
  return it != Files().end() && it->first.compare(0, key.size() + 1, key + "/") == 0;
}

Error ReadOnly(const std::string& op, const std::string& path) {
  return Error::FromErrno(op, path, EROFS);
}

void FillInfo(const WebFile& f, FileInfo* info) {
  *info = FileInfo();
  info->is_regular = true;
  info->size = f.size;
  info->dev = 1;
  info->ino = static_cast<uint64_t>(f.handle) + 1;
  info->mtime_ns = f.mtime_ns;
  info->ctime_ns = f.mtime_ns;
}

Error StatWith(const char* op, const std::string& path, FileInfo* info) {
  if (const WebFile* f = Find(path)) {
    FillInfo(*f, info);
    return Error();
  }
  if (!IsFolder(path)) return Error::FromErrno(op, path, ENOENT);
  *info = FileInfo();
  info->is_dir = true;
  return Error();
}

struct Entry {
  std::string name;
  bool is_dir;
};

// The names in a folder, sorted, each once.
std::vector<Entry> List(const std::string& path) {
  const std::string key = Key(path);
  const std::string prefix = key.empty() ? "" : key + "/";
  std::vector<Entry> out;
  for (auto it = Files().lower_bound(prefix);
       it != Files().end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string rest = it->first.substr(prefix.size());
    size_t slash = rest.find('/');
    Entry e{rest.substr(0, slash), slash != std::string::npos};
    if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Error WalkDir(const std::string& path, const WalkFunc& visit) {
  bool skip = false;
  Error err = visit(path, true, Error(), &skip);
  if (!err.ok() || skip) return err;
  for (const Entry& e : List(path)) {
    std::string child = Join(path, e.name);
    if (e.is_dir) {
      err = WalkDir(child, visit);
    } else {
      bool ignored = false;
      err = visit(child, false, Error(), &ignored);
    }
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace

void WebAddFile(const std::string& path, int handle, int64_t size, int64_t mtime_ms) {
  Files()[Key(path)] = WebFile{handle, size, mtime_ms * 1000000};
}

void WebClearFiles() { Files().clear(); }

Error Stat(const std::string& path, FileInfo* info) { return StatWith("stat", path, info); }

Error Lstat(const std::string& path, FileInfo* info) { return StatWith("lstat", path, info); }

Error File::Size(int64_t* size) const {
  *size = Open().at(fd_).file.size;
  return Error();
}

Error File::Info(FileInfo* info) const {
  FillInfo(Open().at(fd_).file, info);
  return Error();
}

Error File::TryLock(bool* busy, int /*tag*/, int* holder) {
  *busy = false;
  if (holder != nullptr) *holder = -1;
  return Error();
}

Error File::Reserve(int64_t, int64_t) { return ReadOnly("allocate", path_); }

Error File::Space(SpaceInfo*) const { return Error::FromErrno("statvfs", path_, ENOTSUP); }

// A dropped file is a snapshot the page only reads: nobody writes it here.
Error File::HoldOpeners(bool* others) {
  *others = false;
  return Error::FromErrno("lease", path_, ENOTSUP);
}

bool File::HoldBroken() const { return false; }

Error File::ReadAt(void* buf, size_t n, int64_t off, size_t* got) const {
  OpenFile& f = Open().at(fd_);
  uint8_t* p = static_cast<uint8_t*>(buf);
  const int handle = f.file.handle;
  auto read = [handle](uint8_t* to, size_t count, int64_t at, size_t* done) {
    return ReadFromBrowser(handle, to, count, at, done);
  };
  if (f.ahead.Read(read, f.file.size, p, n, off)) {
    *got = n;
    return Error();
  }
  if (!read(p, n, off, got)) return Error::FromErrno("read", path_, EIO);
  return Error();
}

Error File::Read(void* buf, size_t n, size_t* got) {
  OpenFile& f = Open().at(fd_);
  Error err = ReadAt(buf, n, f.pos, got);
  f.pos += static_cast<int64_t>(*got);
  return err;
}

Error File::WriteAt(const void*, size_t, int64_t) { return ReadOnly("write", path_); }

Error File::Write(const void*, size_t) { return ReadOnly("write", path_); }

Error File::Truncate(int64_t) { return ReadOnly("truncate", path_); }

Error File::Sync() { return Error(); }

void File::AdviseSequential() {}

void File::Prefetch(int64_t off, int64_t len) const { Open().at(fd_).ahead.Want(off, len); }

int64_t File::DataFrom(int64_t off) const { return off; }

Error File::Close() {
  if (fd_ < 0) return Error();
  Open().erase(fd_);
  fd_ = -1;
  return Error();
}

Error OpenRead(const std::string& path, File* file) {
  const WebFile* f = Find(path);
  if (f == nullptr) {
    return Error::FromErrno("open", path, IsFolder(path) ? kErrNotRegular : ENOENT);
  }
  static int next_fd = 3;
  const int fd = next_fd++;
  Open()[fd] = OpenFile{*f, 0, WebAhead()};
  FileAccess::Adopt(fd, path, file);
  return Error();
}

Error OpenReadWrite(const std::string& path, File*) { return ReadOnly("open", path); }

Error OpenWriteOnly(const std::string& path, File*) { return ReadOnly("open", path); }

Error CreateExclusive(const std::string& path, uint32_t, File*) { return ReadOnly("open", path); }

Error CreateTrunc(const std::string& path, File*) { return ReadOnly("open", path); }

Error HasWriter(const std::string&, bool* writing) {
  *writing = false;
  return Error();
}

Error RealPath(const std::string& path, std::string* out) {
  if (Find(path) == nullptr && !IsFolder(path)) return Error::FromErrno("realpath", path, ENOENT);
  *out = "/" + Key(path);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  return ReadOnly("rename", from + " " + to);
}

Error Remove(const std::string& path) { return ReadOnly("remove", path); }

Error SyncDir(const std::string&) { return Error(); }

Error Walk(const std::string& root, const WalkFunc& visit) {
  bool skip = false;
  if (Find(root) != nullptr) return visit(root, false, Error(), &skip);
  if (!IsFolder(root)) return visit(root, false, Error::FromErrno("stat", root, ENOENT), &skip);
  return WalkDir(root, visit);
}

}  // namespace tavrel

#endif  // __EMSCRIPTEN__
