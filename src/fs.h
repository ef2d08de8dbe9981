// The file-system layer: the only place that talks to the operating system
// about files.
//
// Every failure is an Error in the platform's words, "OP PATH: reason"
// ("open clip.mp4: permission denied"), carrying errno so that callers can
// ask IsNotExist() through any number of wrappers.  A File closes itself when
// it goes out of scope, so no handle outlives the function that opened it.

#ifndef TAVREL_FS_H_
#define TAVREL_FS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"

namespace tavrel {

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
};

// Status of a path, following symbolic links ("stat PATH: ...").
Error Stat(const std::string& path, FileInfo* info);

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
  // Closes now and reports the result; a second Close is a no-op.
  Error Close();

 private:
  friend Error OpenRead(const std::string&, File*);
  friend Error CreateTrunc(const std::string&, File*);
  friend Error OpenWriteOnly(const std::string&, File*);
  friend class BufferedWriter;
  int fd_ = -1;
  std::string path_;
};

// Opens for reading.
Error OpenRead(const std::string& path, File* file);
// Creates or truncates for writing, permissions 0644.
Error CreateTrunc(const std::string& path, File* file);
// Opens an existing file for writing only (no creation, no truncation).
Error OpenWriteOnly(const std::string& path, File* file);

// Reads a whole file.
Error ReadFile(const std::string& path, Bytes* out);
// Renames, replacing the destination ("rename FROM TO: reason").
Error Rename(const std::string& from, const std::string& to);
// Removes a file ("remove PATH: reason").
Error Remove(const std::string& path);
// Flushes a directory's entries to stable storage; failures are ignored
// because not every file system can sync a directory.
void SyncDir(const std::string& dir);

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
// that cannot be examined, a folder that cannot be listed; a folder that
// cannot be listed is visited a second time with that error, and the walk
// goes on with its siblings when the visitor returns ok).  The visitor
// returns a non-ok Error to stop the walk with it, or sets *skip on a folder
// to leave its contents out.
using WalkFunc = std::function<Error(const std::string& path, bool is_dir,
                                     const Error& err, bool* skip)>;
Error Walk(const std::string& root, const WalkFunc& visit);

// Path helpers with slash-separated paths.  Clean drops "." and empty
// elements but keeps every ".." (except right after the root "/"): what
// "link/.." names depends on where the link points, so no lexical rule may
// remove it.
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Base(std::string_view path);  // final element ("." for "")
std::string Dir(std::string_view path);   // all but the final element

void SleepMs(int ms);

}  // namespace tavrel

#endif  // TAVREL_FS_H_
