// The file-system layer: the only place that talks to the operating system
// about files.
//
// Every failure is an Error in the platform's words, "OP PATH: reason"
// ("open clip.mp4: permission denied"), carrying errno so that callers can
// ask IsNotExist() through any number of wrappers.  A File closes itself when
// it goes out of scope, so no handle outlives the function that opened it.

#ifndef TAVREL_PLATFORM_FS_H_
#define TAVREL_PLATFORM_FS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tavrel {

// What the system says about a file.  dev and ino name the file itself
// (Windows: volume serial number and file index), so that a name that now
// leads to another file can be told from the file that was read.  The
// change time moves with every write and status change and, unlike the
// modification time, cannot be set back by touch or a copy tool.
struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_link = false;  // only from Lstat
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_ns = 0;   // last modification
  int64_t ctime_ns = 0;   // last change of content or status
  uint32_t perm = 0644;   // permission bits
};

// Status of a path, following symbolic links ("stat PATH: ...").
Error Stat(const std::string& path, FileInfo* info);
// The same without following a link at the path itself ("lstat PATH: ...").
Error Lstat(const std::string& path, FileInfo* info);
// Same file: same device and file number.
bool SameFile(const FileInfo& a, const FileInfo& b);
// Same file, and neither its size nor its modification or change time has
// moved.
bool SameFileUnchanged(const FileInfo& a, const FileInfo& b);

// Tags a lock can carry (File::TryLock).
constexpr int kLockTags = 8;

// What a file system says about room for a file's bytes.
struct SpaceInfo {
  int64_t available = 0;  // bytes an unprivileged writer may still use
  int64_t unit = 1;       // a file takes room in whole units of this size
  // Bytes written over ones a file already has take no new room: true for
  // the types known to overwrite in place (ext2/3/4, XFS, exFAT, FAT, NTFS,
  // HFS+); false for copy-on-write ones (btrfs, ZFS, bcachefs, APFS, ReFS)
  // and for every type not known, FUSE included, which does not say what
  // lies behind it.
  bool overwrites_in_place = false;
};

// An open file.  Movable, not copyable; closes on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Size of the open file.
  Error Size(int64_t* size) const;
  // Status of the open file.
  Error Info(FileInfo* info) const;
  // Takes an exclusive advisory lock, held until the file is closed, without
  // waiting.  When another process holds it, *busy is set and an error
  // returned.  Other readers and writers are not held up by it.  tag (0 to
  // kLockTags - 1) marks the lock with what the holder does, so that a run
  // turned away can say it: *holder gets the holder's tag, or -1 where the
  // holder gave none or the system keeps no such mark (macOS).
  Error TryLock(bool* busy, int tag = -1, int* holder = nullptr);
  // Makes sure the space for [off, off+len) is allocated without changing
  // the file's size, so that writing there later cannot run out of room.
  // File systems that cannot do it return ok; the write itself then finds
  // out.
  Error Reserve(int64_t off, int64_t len);
  // What the file system holding the file says about room; an error where
  // it does not say.
  Error Space(SpaceInfo* info) const;
  // Makes this descriptor the only way into the file until it is closed, so
  // that whoever opens or truncates the file meanwhile waits (Linux: a
  // write lease; a waiting opener gets in after the system's lease-break
  // time, 45 s by default, even if this descriptor is still open).  It can
  // be had only while no other descriptor of the file is open anywhere,
  // this process's included: otherwise *others is set and an error
  // returned.  An error without *others where the platform or file system
  // has no such hold (Windows, whose read-write open already keeps other
  // writers out; macOS; NFS and the like).
  Error HoldOpeners(bool* others);
  // While held: whether someone is waiting to open the file for writing,
  // or the hold has already been broken for them.  A reader waiting does
  // not count: it cannot change the file.
  bool HoldBroken() const;
  // Reads up to n bytes at off, retrying short reads until n bytes or the
  // end of the file; *got says how many arrived.  Reaching the end is not an
  // error.
  Error ReadAt(void* buf, size_t n, int64_t off, size_t* got) const;
  // Sequential read of up to n bytes; *got is 0 only at the end of the file.
  Error Read(void* buf, size_t n, size_t* got);
  // Writes all n bytes at off / at the current position.
  Error WriteAt(const void* buf, size_t n, int64_t off);
  Error Write(const void* buf, size_t n);
  Error Truncate(int64_t size);
  // Flushes data to stable storage (F_FULLFSYNC where the platform has it).
  Error Sync();
  // Hints that the file will be read once from start to end.
  void AdviseSequential();
  // Hints that [off, off+len) will be read soon, so that the system reads
  // it in ahead of time, in large requests, while the caller works.
  void Prefetch(int64_t off, int64_t len) const;
  // The first offset at or after off that may hold data: everything before
  // it from off on is a hole, which reads as zeros (the file's size where
  // only holes are left).  off itself where the system does not say.
  int64_t DataFrom(int64_t off) const;
  // Closes now and reports the result; a second Close is a no-op.
  Error Close();

 private:
  friend struct FileAccess;  // the platform's open functions
  friend class BufferedWriter;
  int fd_ = -1;
  std::string path_;
};

// Fills in a File from an open descriptor: the one way the platform's open
// functions (fs.cpp, fs_win.cpp) reach a File's insides.
struct FileAccess {
  static void Adopt(int fd, const std::string& path, File* file);
  static int Descriptor(const File& file) { return file.fd_; }
};

// Opens a regular file for reading.  Anything else at the path (a folder,
// FIFO, socket or device) is refused without blocking: "open PATH: not a
// regular file" (Error::IsNotRegular).  A file another process holds
// (File::HoldOpeners) is waited for until it lets go.
Error OpenRead(const std::string& path, File* file);
// Opens an existing regular file for reading and writing, no creation, no
// truncation; other kinds refused as by OpenRead.
Error OpenReadWrite(const std::string& path, File* file);
// Opens an existing file for writing only (no creation, no truncation).
Error OpenWriteOnly(const std::string& path, File* file);
// Creates a new file for writing with the permission bits perm (less the
// process's mask).  Fails when anything at all exists at the path, and never
// follows a link there.
Error CreateExclusive(const std::string& path, uint32_t perm, File* file);
// Creates or truncates for writing, permissions 0644.  For test fixtures and
// tools only: the program itself never reuses an existing file.
Error CreateTrunc(const std::string& path, File* file);
// Whether another program has the file at path open for writing, asked
// the one way the platform gives an exact answer (Linux: a read lease, which
// is refused while any descriptor of the file is open for writing, this
// process's included; Windows: an open that denies others write access,
// refused while any handle has it).  An error where the platform or file
// system cannot tell (macOS, NFS, a file one does not own).
Error HasWriter(const std::string& path, bool* writing);
// The absolute path with every symbolic link resolved.
Error RealPath(const std::string& path, std::string* out);

// Reads a whole file.
Error ReadFile(const std::string& path, Bytes* out);
// Renames, replacing the destination ("rename FROM TO: reason").
Error Rename(const std::string& from, const std::string& to);
// Removes a file ("remove PATH: reason").
Error Remove(const std::string& path);
// Flushes a directory's entries to stable storage.  A file system that
// cannot sync a directory is not an error; a failing device is.
Error SyncDir(const std::string& dir);

// A sequential byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(const void* data, size_t n) = 0;
  // Appends up to n bytes read from src's current position and stores how
  // many arrived in *copied; fewer than n without an error means src ended.
  virtual Error ReadFrom(File* src, int64_t n, int64_t* copied);
};

// Collects writes in a buffer of a chosen size in front of a file, so that
// the file sees few large writes.  Flush before relying on the file.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(File* file, size_t size);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Error Write(const void* data, size_t n) override;
  // Lets the kernel copy file to file where it can (no trip through user
  // memory); otherwise reads straight into the buffer.
  Error ReadFrom(File* src, int64_t n, int64_t* copied) override;
  Error Flush();

 private:
  Error ReadIntoBuffer(File* src, int64_t n, int64_t* copied);

  File* file_;
  Bytes buf_;
  size_t len_ = 0;
  Error err_;  // a failed flush sticks: later bytes would land out of order
};

// Copies exactly n bytes from src's current position to dst.  *copied says
// how many were copied; a source that ends early is an error.
Error CopyN(File* src, Writer* dst, int64_t n, int64_t* copied);

// Depth-first walk in lexical order.  A root that is a symbolic link to a
// folder is walked as that folder; links met below the root are never
// followed.  The visitor gets the entry's path (the root as given, below it
// Join(parent, name), which keeps every "..", so the path names the entry
// that was listed), whether it is a folder, and the error met for it (a root
// that cannot be examined, a folder that cannot be listed, an entry whose
// status cannot be read; a folder that cannot be listed is visited a second
// time with that error, an entry of unknown kind as a non-folder, and the
// walk goes on with their siblings when the visitor returns ok).  The visitor
// returns a non-ok Error to stop the walk with it, or sets *skip on a folder
// to leave its contents out.
using WalkFunc = std::function<Error(const std::string& path, bool is_dir,
                                     const Error& err, bool* skip)>;
Error Walk(const std::string& root, const WalkFunc& visit);

// Path helpers.  Clean drops "." and empty elements but keeps every ".."
// (except right after the root): what "link/.." names depends on where the
// link points, so no lexical rule may remove it.  On Windows both \ and /
// separate, a drive (D:) or a UNC share (\\server\share) starts a path, and
// results are joined with \.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Base(std::string_view path);  // final element ("." for "")
std::string Dir(std::string_view path);   // all but the final element

void SleepMs(int ms);

#ifdef _WIN32
// The system's text for a Windows error code, as the errors above quote it.
std::string WindowsErrorText(unsigned long code);
#endif

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_FS_H_
