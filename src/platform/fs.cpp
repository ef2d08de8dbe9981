#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

// fs_win.cpp is the Windows side and fs_web.cpp the browser's; the file
// comparisons and the buffered writer below serve all three, the path
// helpers the browser too.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#define TAVREL_FS_POSIX 1
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif
#endif
#ifndef _WIN32
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>
#endif

namespace tavrel {

void FileAccess::Adopt(int fd, const std::string& path, File* file) {
  File f;
  f.fd_ = fd;
  f.path_ = path;
  *file = std::move(f);
}

#ifdef TAVREL_FS_POSIX

namespace {

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

void FillInfo(const struct stat& st, FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->is_link = S_ISLNK(st.st_mode);
  info->size = static_cast<int64_t>(st.st_size);
  info->dev = static_cast<uint64_t>(st.st_dev);
  info->ino = static_cast<uint64_t>(st.st_ino);
#if defined(__APPLE__)
  info->mtime_ns = Nanos(st.st_mtimespec);
  info->ctime_ns = Nanos(st.st_ctimespec);
#else
  info->mtime_ns = Nanos(st.st_mtim);
  info->ctime_ns = Nanos(st.st_ctim);
#endif
  info->perm = static_cast<uint32_t>(st.st_mode & 07777);
}

// A file held against openers (File::HoldOpeners) is let go within the
// system's lease-break time, 45 s by default; past this, the holder is not
// letting go.
constexpr int kHeldOpenWaitMs = 90 * 1000;

// Opens path with flags.  regular_only: the open does not block (a FIFO
// would wait for a writer forever) and anything but a regular file is
// refused before it is used; a regular file held by another descriptor is
// waited for, as a blocking open would.
Error OpenWith(const std::string& path, int flags, uint32_t perm, bool regular_only,
               File* file) {
  if (regular_only) flags |= O_NONBLOCK;
  int fd;
  for (int waited = 0;; waited += 20) {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    // Only a lease makes the open of a file (never a FIFO) say "would
    // block".
    if (!regular_only || errno != EWOULDBLOCK || waited >= kHeldOpenWaitMs) break;
    SleepMs(20);
  }
  if (fd < 0) return Error::FromErrno("open", path, errno);
  if (regular_only) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return Error::FromErrno("stat", path, e);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error::FromErrno("open", path, kErrNotRegular);
    }
    // Regular files never block; later reads and writes behave as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  FileAccess::Adopt(fd, path, file);
  return Error();
}

}  // namespace

Error Stat(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  FillInfo(st, info);
  return Error();
}

Error Lstat(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("lstat", path, errno);
  FillInfo(st, info);
  return Error();
}

Error File::Size(int64_t* size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::FromErrno("stat", path_, errno);
  *size = static_cast<int64_t>(st.st_size);
  return Error();
}

Error File::Info(FileInfo* info) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::FromErrno("stat", path_, errno);
  FillInfo(st, info);
  return Error();
}

namespace {

// A lock's tag: a shared lock on one byte far beyond any data, one byte a
// tag.  An open file description lock (Linux) belongs to the descriptor as
// the whole-file lock does, so it lasts exactly as long; a classic one
// would vanish when the process closed any other descriptor of the file,
// so elsewhere no tag is kept.
#ifdef F_OFD_SETLK
constexpr off_t kTagBase = off_t{1} << 62;

bool TagLock(int fd, int cmd, short type, int tag, struct flock* fl) {
  *fl = {};
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = kTagBase + tag;
  fl->l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, cmd, fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}
#endif

}  // namespace

Error File::TryLock(bool* busy, int tag, int* holder) {
  *busy = false;
  if (holder != nullptr) *holder = -1;
#ifdef F_OFD_SETLK
  // The tag first: a run turned away by the whole-file lock then always
  // finds the holder's.
  struct flock fl;
  if (tag >= 0 && tag < kLockTags) TagLock(fd_, F_OFD_SETLK, F_RDLCK, tag, &fl);
#endif
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Error();
  const int code = errno;
  *busy = code == EWOULDBLOCK || code == EAGAIN;
#ifdef F_OFD_SETLK
  if (tag >= 0 && tag < kLockTags) TagLock(fd_, F_OFD_SETLK, F_UNLCK, tag, &fl);
  for (int t = 0; *busy && holder != nullptr && t < kLockTags; t++) {
    if (TagLock(fd_, F_OFD_GETLK, F_WRLCK, t, &fl) && fl.l_type != F_UNLCK) {
      *holder = t;
      break;
    }
  }
#endif
  return Error::FromErrno("lock", path_, code);
}

#if defined(F_SETLEASE)
namespace {

// A lease's holder is told of an opener by a signal (SIGIO) whose default
// action ends the process.  The holder here needs no telling: it lets go
// when its write is done, and checks HoldBroken before it writes.
void IgnoreLeaseSignal() {
  static const bool ignored = [] {
    ::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

}  // namespace
#endif

Error HasWriter(const std::string& path, bool* writing) {
  *writing = false;
#if defined(F_SETLEASE)
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) return err;
  IgnoreLeaseSignal();
  if (::fcntl(FileAccess::Descriptor(f), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(FileAccess::Descriptor(f), F_SETLEASE, F_UNLCK);
    return Error();
  }
  // The one refusal that means a writer: anything else (EINVAL on NFS or
  // with leases disabled, EACCES on a file of another owner) says nothing.
  if (errno == EAGAIN) {
    *writing = true;
    return Error();
  }
  return Error::FromErrno("lease", path, errno);
#else
  return Error::FromErrno("lease", path, ENOTSUP);
#endif
}

Error File::HoldOpeners(bool* others) {
  *others = false;
#if defined(F_SETLEASE)
  IgnoreLeaseSignal();
  if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) return Error();
  *others = errno == EAGAIN;
  return Error::FromErrno("lease", path_, errno);
#else
  return Error::FromErrno("lease", path_, ENOTSUP);
#endif
}

bool File::HoldBroken() const {
#if defined(F_SETLEASE)
  // Breaking for a reader leaves a read lease; for a writer, none.
  return ::fcntl(fd_, F_GETLEASE) == F_UNLCK;
#else
  return false;
#endif
}

Error File::Reserve(int64_t off, int64_t len) {
  if (len <= 0) return Error();
#if defined(__linux__)
  int r;
  do {
    r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off), static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return Error();
  return Error::FromErrno("allocate", path_, errno);
#elif defined(F_PREALLOCATE)
  // Counted from the end of what the file already has allocated.
  fstore_t store = {};
  store.fst_flags = F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = static_cast<off_t>(off + len);
  if (::fcntl(fd_, F_PREALLOCATE, &store) == 0 || errno == ENOTSUP) return Error();
  return Error::FromErrno("allocate", path_, errno);
#else
  (void)off;
  return Error();
#endif
}

Error File::ReadAt(void* buf, size_t n, int64_t off, size_t* got) const {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return Error::FromErrno("read", path_, errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return Error();
}

Error File::Read(void* buf, size_t n, size_t* got) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = 0;
      return Error::FromErrno("read", path_, errno);
    }
    *got = static_cast<size_t>(r);
    return Error();
  }
}

Error File::WriteAt(const void* buf, size_t n, int64_t off) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path_, errno);
    }
    done += static_cast<size_t>(r);
  }
  return Error();
}

Error File::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path_, errno);
    }
    done += static_cast<size_t>(r);
  }
  return Error();
}

namespace {

// Whether the file system open at fd overwrites a file's blocks in place,
// by the type the system reports.
bool OverwritesInPlace(int fd) {
#if defined(__linux__)
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<uint32_t>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x2011BAB0:  // exFAT
    case 0x4D44:      // FAT
    case 0x5346544E:  // NTFS (ntfs3)
    case 0x482B:      // HFS+
      return true;
    default:
      return false;
  }
#elif defined(__APPLE__)
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return false;
  for (const char* type : {"hfs", "exfat", "msdos", "ntfs"}) {
    if (std::strcmp(st.f_fstypename, type) == 0) return true;
  }
  return false;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

Error File::Space(SpaceInfo* info) const {
  struct statvfs st;
  if (::fstatvfs(fd_, &st) != 0) return Error::FromErrno("statvfs", path_, errno);
  // Some drivers give no figures at all: unknown, not full.
  if (st.f_blocks == 0) return Error::FromErrno("statvfs", path_, ENOTSUP);
  info->available = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  info->unit = std::max<int64_t>(static_cast<int64_t>(st.f_frsize), 1);
  info->overwrites_in_place = OverwritesInPlace(fd_);
  return Error();
}

Error File::Truncate(int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::FromErrno("truncate", path_, errno);
  return Error();
}

Error File::Sync() {
#ifdef F_FULLFSYNC
  // Plain fsync on macOS leaves data in the drive's cache.
  if (::fcntl(fd_, F_FULLFSYNC) == 0) return Error();
#endif
  int r;
  do {
    r = ::fsync(fd_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::FromErrno("sync", path_, errno);
  return Error();
}

void File::AdviseSequential() {
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#elif defined(F_RDAHEAD)
  ::fcntl(fd_, F_RDAHEAD, 1);
#endif
}

void File::Prefetch(int64_t off, int64_t len) const {
#if defined(POSIX_FADV_WILLNEED)
  ::posix_fadvise(fd_, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
#elif defined(F_RDADVISE)
  struct radvisory ra;
  ra.ra_offset = static_cast<off_t>(off);
  ra.ra_count = static_cast<int>(std::min<int64_t>(len, INT_MAX));
  ::fcntl(fd_, F_RDADVISE, &ra);
#else
  (void)off;
  (void)len;
#endif
}

int64_t File::DataFrom(int64_t off) const {
#if defined(SEEK_DATA)
  // The position of sequential reads stays where it was.
  const off_t was = ::lseek(fd_, 0, SEEK_CUR);
  if (was < 0) return off;
  const off_t at = ::lseek(fd_, static_cast<off_t>(off), SEEK_DATA);
  const int code = errno;
  ::lseek(fd_, was, SEEK_SET);
  if (at >= 0) return std::max<int64_t>(at, off);
  int64_t size = 0;
  if (code == ENXIO && Size(&size).ok()) return std::max(size, off);
#endif
  return off;
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return Error::FromErrno("close", path_, errno);
  }
  return Error();
}

Error OpenRead(const std::string& path, File* file) {
  return OpenWith(path, O_RDONLY, 0, true, file);
}

Error OpenReadWrite(const std::string& path, File* file) {
  return OpenWith(path, O_RDWR, 0, true, file);
}

Error OpenWriteOnly(const std::string& path, File* file) {
  return OpenWith(path, O_WRONLY, 0, false, file);
}

Error CreateExclusive(const std::string& path, uint32_t perm, File* file) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm, false, file);
}

Error CreateTrunc(const std::string& path, File* file) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, false, file);
}

Error RealPath(const std::string& path, std::string* out) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error::FromErrno("realpath", path, errno);
  *out = resolved;
  ::free(resolved);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno("rename", from + " " + to, errno);
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove", path, errno);
  return Error();
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  int r = -1;
#ifdef F_FULLFSYNC
  r = ::fcntl(fd, F_FULLFSYNC);
#endif
  if (r != 0) {
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
  }
  int e = errno;
  ::close(fd);
  if (r == 0 || e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == EBADF) return Error();
  return Error::FromErrno("sync", dir, e);
}

#endif  // TAVREL_FS_POSIX

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

bool SameFileUnchanged(const FileInfo& a, const FileInfo& b) {
  return SameFile(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

Error Writer::ReadFrom(File* src, int64_t n, int64_t* copied) {
  *copied = 0;
  Bytes buf(64 * 1024);
  while (*copied < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - *copied, buf.size()));
    size_t got;
    Error err = src->Read(buf.data(), want, &got);
    if (!err.ok()) return err;
    if (got == 0) break;
    err = Write(buf.data(), got);
    if (!err.ok()) return err;
    *copied += static_cast<int64_t>(got);
  }
  return Error();
}

BufferedWriter::BufferedWriter(File* file, size_t size)
    : file_(file), buf_(size > 0 ? size : 1) {}

Error BufferedWriter::Write(const void* data, size_t n) {
  if (n == 0) return err_;  // data may be null then
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (err_.ok() && n > buf_.size() - len_) {
    if (len_ == 0) {
      // Nothing to merge with: hand the large write straight to the file.
      err_ = file_->Write(p, n);
      return err_;
    }
    size_t part = buf_.size() - len_;
    std::memcpy(buf_.data() + len_, p, part);
    len_ += part;
    p += part;
    n -= part;
    Flush();
  }
  if (!err_.ok()) return err_;
  std::memcpy(buf_.data() + len_, p, n);
  len_ += n;
  return Error();
}

Error BufferedWriter::Flush() {
  if (!err_.ok() || len_ == 0) return err_;
  err_ = file_->Write(buf_.data(), len_);
  if (err_.ok()) len_ = 0;
  return err_;
}

Error BufferedWriter::ReadFrom(File* src, int64_t n, int64_t* copied) {
  *copied = 0;
  Error err = Flush();
  if (!err.ok()) return err;
#if defined(__linux__)
  // Both offsets advance with the copy, so the read loop below can take
  // over at any point when the kernel declines.
  while (*copied < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - *copied, int64_t{1} << 30));
    ssize_t r = ::copy_file_range(src->fd_, nullptr, file_->fd_, nullptr, want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
          errno == EOPNOTSUPP || errno == EBADF) {
        break;
      }
      return Error::FromErrno("copy", src->path_ + " " + file_->path_, errno);
    }
    // Zero is the end of the source, or a file the kernel reports as empty
    // (some special files): a plain read tells the two apart.
    if (r == 0) break;
    *copied += r;
  }
#endif
  int64_t more = 0;
  err = ReadIntoBuffer(src, n - *copied, &more);
  *copied += more;
  return err;
}

Error BufferedWriter::ReadIntoBuffer(File* src, int64_t n, int64_t* copied) {
  *copied = 0;
  while (*copied < n) {
    if (len_ == buf_.size()) {
      Error err = Flush();
      if (!err.ok()) return err;
    }
    size_t want = static_cast<size_t>(
        std::min<int64_t>(n - *copied, static_cast<int64_t>(buf_.size() - len_)));
    size_t got;
    Error err = src->Read(buf_.data() + len_, want, &got);
    if (!err.ok()) return err;
    if (got == 0) break;
    len_ += got;
    *copied += static_cast<int64_t>(got);
  }
  return Error();
}

Error CopyN(File* src, Writer* dst, int64_t n, int64_t* copied) {
  *copied = 0;
  if (n <= 0) return Error();
  Error err = dst->ReadFrom(src, n, copied);
  if (!err.ok()) return err;
  if (*copied < n) return Error::New("read " + src->path() + ": unexpected end of file");
  return Error();
}

#ifdef TAVREL_FS_POSIX
namespace {

struct DirEntry {
  std::string name;
  bool is_dir;
  Error err;  // its status could not be read
};

// Lists a folder sorted by name; symbolic links are reported as non-folders.
// An entry that vanished since it was listed is left out: nothing is missed.
Error ReadDirSorted(const std::string& path, std::vector<DirEntry>* out) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::FromErrno("open", path, errno);
  out->clear();
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = Error::FromErrno("readdirent", path, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string full = Join(path, name);
    if (::lstat(full.c_str(), &st) == 0) {
      out->push_back({std::move(name), S_ISDIR(st.st_mode), Error()});
    } else if (errno != ENOENT) {
      // A folder that may be read but not searched, or a path too long.
      out->push_back({std::move(name), false, Error::FromErrno("lstat", full, errno)});
    }
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

// Returns the visitor's error, or ok to go on.
Error WalkDir(const std::string& path, const WalkFunc& visit) {
  bool skip = false;
  Error err = visit(path, true, Error(), &skip);
  if (!err.ok() || skip) return err;
  std::vector<DirEntry> entries;
  Error list_err = ReadDirSorted(path, &entries);
  if (!list_err.ok()) {
    err = visit(path, true, list_err, &skip);
    if (!err.ok()) return err;
  }
  for (const DirEntry& e : entries) {
    std::string child = Join(path, e.name);
    if (e.is_dir) {
      err = WalkDir(child, visit);
    } else {
      bool ignored = false;
      err = visit(child, false, e.err, &ignored);
    }
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error Walk(const std::string& root, const WalkFunc& visit) {
  struct stat st;
  bool skip = false;
  // The root is what the user named: a link to a folder means that folder,
  // as it does for ls and find -H.
  if (::stat(root.c_str(), &st) != 0) {
    return visit(root, false, Error::FromErrno("stat", root, errno), &skip);
  }
  if (!S_ISDIR(st.st_mode)) return visit(root, false, Error(), &skip);
  return WalkDir(root, visit);
}
#endif  // TAVREL_FS_POSIX

#ifndef _WIN32

Error ReadFile(const std::string& path, Bytes* out) {
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) return err;
  out->clear();
  int64_t size = 0;
  err = f.Size(&size);
  if (!err.ok()) return err;
  out->reserve(static_cast<size_t>(size > 0 ? size : 0));
  uint8_t buf[65536];
  for (;;) {
    size_t got;
    err = f.Read(buf, sizeof buf, &got);
    if (!err.ok()) return err;
    if (got == 0) break;
    out->insert(out->end(), buf, buf + got);
  }
  return f.Close();
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // "x/.." is not always the folder that holds x: when x is a symbolic
    // link the system goes up from the link's target.  Only "/.." is known
    // without asking the file system.
    if (part == ".." && rooted && parts.empty()) continue;
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) {
    path = path.substr(slash + 1);
  }
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
#endif  // _WIN32

}  // namespace tavrel
