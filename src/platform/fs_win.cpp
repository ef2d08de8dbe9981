// The file-system layer on Windows: wide-character Win32 calls, with every
// path UTF-8 inside the program and converted at this boundary.
//
// A File keeps a C runtime descriptor wrapped around its Win32 handle, so
// that the File interface is the same on every platform.  The directory
// flush is a no-op: NTFS journals its own metadata, and Windows offers no
// flush of a directory's entries.

#ifdef _WIN32

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/utf16.h"

namespace tavrel {

namespace {

// Paths at least this long get the \\?\ form, which lifts the 260-character
// limit; folders are limited to 248 (room for an 8.3 name).
constexpr size_t kLongPath = 248;

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsSep(char c) { return c == '\\' || c == '/'; }

int ErrnoFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

Error Win32Error(const std::string& op, const std::string& path, DWORD code) {
  return Error::FromSystem(op, path, ErrnoFor(code), WindowsErrorText(code));
}

Error LastError(const std::string& op, const std::string& path) {
  return Win32Error(op, path, GetLastError());
}

Error NotRegular(const std::string& path) {
  return Error::FromErrno("open", path, kErrNotRegular);
}

// The absolute form of a path, lexically.
bool FullPath(const std::wstring& path, std::wstring* out) {
  DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  out->assign(need, L'\0');
  DWORD len = GetFullPathNameW(path.c_str(), need, out->data(), nullptr);
  if (len == 0 || len >= need) return false;
  out->resize(len);
  return true;
}

// The name an open file resolves to, every link followed.
bool FinalPath(HANDLE h, std::wstring* out) {
  out->assign(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(h, out->data(), static_cast<DWORD>(out->size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < out->size()) {
      out->resize(n);
      return true;
    }
    // Too short: n is the size it needs, the terminating null included.
    out->assign(n, L'\0');
  }
  return false;
}

// The wide form of a path for the Win32 calls.  Text that is not valid UTF-8
// has no exact wide spelling (see utf16.h) and is refused.
Error WidePath(const std::string& op, const std::string& path, std::wstring* out) {
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) {
    return Error::FromSystem(op, path, EILSEQ, "the name is not valid Unicode");
  }
  out->assign(wide.begin(), wide.end());
  if (out->size() < kLongPath || out->rfind(L"\\\\?\\", 0) == 0) return Error();
  std::wstring full;
  if (!FullPath(*out, &full)) return LastError(op, path);
  if (full.size() >= 2 && IsSep(full[0]) && IsSep(full[1])) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return Error();
}

// CON, NUL, COM1 and the like name a device in any folder and with any
// extension; opening one could block or consume input.
bool IsDeviceName(std::string_view path) {
  size_t start = path.find_last_of("\\/:");
  std::string_view name = path.substr(start == std::string_view::npos ? 0 : start + 1);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && (name.back() == ' ')) name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
      upper == "CONIN$" || upper == "CONOUT$") {
    return true;
  }
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

HANDLE Handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Nanoseconds since 1970 from Windows' 100-nanosecond ticks since 1601.
int64_t UnixNanos(int64_t ticks) {
  constexpr int64_t kEpochTicks = 116444736000000000;
  return (ticks - kEpochTicks) * 100;
}

int64_t UnixNanos(FILETIME t) {
  return UnixNanos(static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                        t.dwLowDateTime));
}

// Folders and files alike; the caller knows whether it is a disk file.
void FillInfo(const BY_HANDLE_FILE_INFORMATION& bh, bool disk, FileInfo* info) {
  info->is_dir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->is_regular = !info->is_dir && disk;
  info->size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) |
                                    bh.nFileSizeLow);
  info->dev = bh.dwVolumeSerialNumber;
  info->ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info->mtime_ns = UnixNanos(bh.ftLastWriteTime);
  // Windows has one permission bit of its own: read-only.
  info->perm = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

// FillInfo and the change time, which only the basic information carries;
// *attrs gets the attributes.
bool FillInfoOf(HANDLE h, FileInfo* info, DWORD* attrs) {
  BY_HANDLE_FILE_INFORMATION bh;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(h, &bh) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  FillInfo(bh, GetFileType(h) == FILE_TYPE_DISK, info);
  info->ctime_ns = UnixNanos(basic.ChangeTime.QuadPart);
  *attrs = bh.dwFileAttributes;
  return true;
}

// Moves the file pointer and reports where it was, so that a positioned
// call can leave it as it found it (pread and pwrite do not move it).
bool SeekTo(HANDLE h, int64_t off, int64_t* was) {
  LARGE_INTEGER zero{}, cur{}, to{};
  if (was != nullptr) {
    if (!SetFilePointerEx(h, zero, &cur, FILE_CURRENT)) return false;
    *was = cur.QuadPart;
  }
  to.QuadPart = off;
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// Opens and wraps the handle in a C runtime descriptor owned by *file.
Error OpenWith(const std::string& path, DWORD access, DWORD share, DWORD disposition,
               DWORD flags, File* file) {
  std::wstring wide;
  Error err = WidePath("open", path, &wide);
  if (!err.ok()) return err;
  HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return NotRegular(path);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Error::FromErrno("open", path, EMFILE);
  }
  FileAccess::Adopt(fd, path, file);
  return Error();
}

// Opens an existing regular file, never a folder or a device.
Error OpenExisting(const std::string& path, DWORD access, DWORD share, File* file) {
  if (IsDeviceName(path)) return NotRegular(path);
  std::wstring wide;
  Error err = WidePath("open", path, &wide);
  if (!err.ok()) return err;
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return NotRegular(path);
  }
  return OpenWith(path, access, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, file);
}

}  // namespace

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, like the rest of the program's words; else the system's.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0) return "windows error " + std::to_string(code);
  std::u16string wide(buf, buf + n);
  LocalFree(buf);
  std::string text = Utf16ToUtf8(wide);
  // The system's texts end in a full stop and a line break, and start with a
  // capital; quoted mid-sentence they read like the other platforms' reasons.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// follow: through a link to what it names (stat), or the link itself (lstat).
Error StatWith(const char* op, const std::string& path, bool follow, FileInfo* info) {
  *info = FileInfo{};
  if (IsDeviceName(path)) return Error();  // exists, neither folder nor file
  std::wstring wide;
  Error err = WidePath(op, path, &wide);
  if (!err.ok()) return err;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  DWORD attrs = 0;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (ErrnoFor(code) == ENOENT ||
        !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
      return Win32Error(op, path, code);
    }
    // No handle to be had (a file the system holds, like the page file):
    // what the folder listing knows, without identity.
    BY_HANDLE_FILE_INFORMATION bh = {};
    bh.dwFileAttributes = attrs = data.dwFileAttributes;
    bh.ftLastWriteTime = data.ftLastWriteTime;
    bh.nFileSizeHigh = data.nFileSizeHigh;
    bh.nFileSizeLow = data.nFileSizeLow;
    FillInfo(bh, true, info);
  } else {
    bool ok = FillInfoOf(h, info, &attrs);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) return Win32Error(op, path, code);
  }
  if (!follow && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    info->is_link = true;
    info->is_dir = info->is_regular = false;
  }
  return Error();
}

}  // namespace

Error Stat(const std::string& path, FileInfo* info) {
  return StatWith("stat", path, true, info);
}

Error Lstat(const std::string& path, FileInfo* info) {
  return StatWith("lstat", path, false, info);
}

Error File::Size(int64_t* size) const {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(Handle(fd_), &n)) return LastError("stat", path_);
  *size = n.QuadPart;
  return Error();
}

Error File::Info(FileInfo* info) const {
  DWORD attrs = 0;
  if (!FillInfoOf(Handle(fd_), info, &attrs)) return LastError("stat", path_);
  return Error();
}

namespace {

// One byte far beyond any real data: byte-range locks on Windows are
// mandatory, and there they keep our own reads and writes unblocked.  The
// whole-file lock is the last byte but one, a lock's tag a shared lock on
// one of the bytes below it.
OVERLAPPED LockByte(DWORD low) {
  OVERLAPPED ov = {};
  ov.Offset = low;
  ov.OffsetHigh = 0xFFFFFFFF;
  return ov;
}
DWORD TagByte(int tag) { return 0xFFFFFFF0 + static_cast<DWORD>(tag); }

}  // namespace

Error File::TryLock(bool* busy, int tag, int* holder) {
  *busy = false;
  if (holder != nullptr) *holder = -1;
  HANDLE h = Handle(fd_);
  // The tag first: a run turned away by the whole-file lock then always
  // finds the holder's.
  const bool tagged = tag >= 0 && tag < kLockTags;
  OVERLAPPED mine = LockByte(tagged ? TagByte(tag) : 0);
  if (tagged) LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &mine);
  OVERLAPPED ov = LockByte(0xFFFFFFFE);
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return Error();
  }
  DWORD code = GetLastError();
  *busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
  // A handle's own shared lock would stand in the way of the look below.
  if (tagged) UnlockFileEx(h, 0, 1, 0, &mine);
  for (int t = 0; *busy && holder != nullptr && t < kLockTags; t++) {
    OVERLAPPED probe = LockByte(TagByte(t));
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &probe)) {
      UnlockFileEx(h, 0, 1, 0, &probe);
    } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
      *holder = t;
      break;
    }
  }
  return Win32Error("lock", path_, code);
}

Error File::Reserve(int64_t off, int64_t len) {
  FILE_STANDARD_INFO st;
  if (!GetFileInformationByHandleEx(Handle(fd_), FileStandardInfo, &st, sizeof st)) {
    return Error();
  }
  if (st.AllocationSize.QuadPart >= off + len) return Error();
  FILE_ALLOCATION_INFO alloc;
  alloc.AllocationSize.QuadPart = off + len;
  if (!SetFileInformationByHandle(Handle(fd_), FileAllocationInfo, &alloc, sizeof alloc)) {
    DWORD code = GetLastError();
    // Only a full disk is worth telling: elsewhere the writes find out.
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
      return Win32Error("reserve", path_, code);
    }
  }
  return Error();
}

Error File::ReadAt(void* buf, size_t n, int64_t off, size_t* got) const {
  HANDLE h = Handle(fd_);
  *got = 0;
  int64_t was = 0;
  if (!SeekTo(h, off, &was)) return LastError("read", path_);
  char* p = static_cast<char*>(buf);
  Error err;
  while (*got < n) {
    DWORD part = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(h, p + *got, part, &r, nullptr)) {
      err = LastError("read", path_);
      break;
    }
    if (r == 0) break;
    *got += r;
  }
  if (!SeekTo(h, was, nullptr) && err.ok()) err = LastError("read", path_);
  return err;
}

Error File::Read(void* buf, size_t n, size_t* got) {
  DWORD r = 0;
  DWORD part = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(Handle(fd_), buf, part, &r, nullptr)) {
    *got = 0;
    return LastError("read", path_);
  }
  *got = r;
  return Error();
}

Error File::WriteAt(const void* buf, size_t n, int64_t off) {
  HANDLE h = Handle(fd_);
  int64_t was = 0;
  if (!SeekTo(h, off, &was)) return LastError("write", path_);
  Error err = Write(buf, n);
  if (!SeekTo(h, was, nullptr) && err.ok()) err = LastError("write", path_);
  return err;
}

Error File::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    DWORD part = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD w = 0;
    if (!WriteFile(Handle(fd_), p + done, part, &w, nullptr)) return LastError("write", path_);
    done += w;
  }
  return Error();
}

Error File::Space(SpaceInfo* info) const {
  ULARGE_INTEGER avail;
  std::wstring dir;
  Error err = WidePath("statvfs", Dir(path_), &dir);
  if (!err.ok()) return err;
  // The folder's name with a separator after it, as the call wants.
  if (!dir.empty() && !IsSep(dir.back())) dir += L'\\';
  if (!GetDiskFreeSpaceExW(dir.c_str(), &avail, nullptr, nullptr)) {
    return LastError("statvfs", path_);
  }
  info->available = static_cast<int64_t>(avail.QuadPart);
  // The cluster size is the volume root's to tell.
  info->unit = 1;
  wchar_t root[MAX_PATH + 1];
  DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
  if (GetVolumePathNameW(dir.c_str(), root, MAX_PATH + 1) &&
      GetDiskFreeSpaceW(root, &sectors, &bytes, &free_clusters, &clusters)) {
    info->unit = std::max<int64_t>(int64_t{sectors} * bytes, 1);
  }
  wchar_t type[MAX_PATH + 1] = {};
  info->overwrites_in_place = false;
  if (GetVolumeInformationByHandleW(Handle(fd_), nullptr, 0, nullptr, nullptr, nullptr, type,
                                    MAX_PATH + 1)) {
    for (const wchar_t* known : {L"NTFS", L"FAT", L"FAT32", L"exFAT"}) {
      if (_wcsicmp(type, known) == 0) info->overwrites_in_place = true;
    }
  }
  return Error();
}

// The read-write open (OpenReadWrite) shares reading only, which already
// keeps every other writer out while it is open; openers fail rather than
// wait.
Error File::HoldOpeners(bool* others) {
  *others = false;
  return Error::FromErrno("lease", path_, ENOTSUP);
}

bool File::HoldBroken() const { return false; }

Error File::Truncate(int64_t size) {
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(Handle(fd_), FileEndOfFileInfo, &eof, sizeof eof)) {
    return LastError("truncate", path_);
  }
  return Error();
}

Error File::Sync() {
  if (!FlushFileBuffers(Handle(fd_))) return LastError("sync", path_);
  return Error();
}

void File::AdviseSequential() {}  // only at open time on Windows; reads are large anyway

// The cache manager reads ahead of a reader by itself.
void File::Prefetch(int64_t /*off*/, int64_t /*len*/) const {}

int64_t File::DataFrom(int64_t off) const { return off; }

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) return Error::FromErrno("close", path_, errno);
  return Error();
}

// A player may keep the recording open, and our own writer must be able to
// open it while this handle lives: reading shares everything.
Error OpenRead(const std::string& path, File* file) {
  return OpenExisting(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      file);
}

// Writing shares reading only: a program that is writing the file, or that
// opened it without letting others write, makes this fail before any byte
// moves, and nobody else can write while it is open.
Error OpenReadWrite(const std::string& path, File* file) {
  return OpenExisting(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, file);
}

Error OpenWriteOnly(const std::string& path, File* file) {
  return OpenExisting(path, GENERIC_WRITE, FILE_SHARE_READ, file);
}

// Files this program creates share deletion, so that an interrupted run can
// remove them while the handle is still open (as POSIX unlinks them).
Error CreateTrunc(const std::string& path, File* file) {
  return OpenWith(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, file);
}

Error CreateExclusive(const std::string& path, uint32_t perm, File* file) {
  // CREATE_NEW fails on any existing name, a link included, and the
  // reparse flag keeps a link from being followed anyway.
  DWORD attrs = (perm & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  return OpenWith(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                  attrs | FILE_FLAG_OPEN_REPARSE_POINT, file);
}

// Denying others write access is refused while any handle has it (or
// while one denies reading, which only an exclusive writer does).
Error HasWriter(const std::string& path, bool* writing) {
  *writing = false;
  File f;
  Error err = OpenExisting(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &f);
  if (err.ok()) return Error();
  *writing = err.Errno() == EBUSY;
  return *writing ? Error() : err;
}

Error RealPath(const std::string& path, std::string* out) {
  std::wstring wide;
  Error err = WidePath("realpath", path, &wide);
  if (!err.ok()) return err;
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("realpath", path);
  std::wstring resolved;
  bool final = FinalPath(h, &resolved);
  DWORD code = GetLastError();
  CloseHandle(h);
  // Wine answers the query only up to MAX_PATH characters, and some file
  // systems not at all.  The file was just opened by its absolute name,
  // which leads to it, though through any link on the way.
  if (!final && !FullPath(wide, &resolved)) return Win32Error("realpath", path, code);
  // Back to the spelling people use: \\?\C:\x is C:\x, \\?\UNC\s\x is \\s\x.
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    resolved.replace(0, 8, L"\\\\");
  } else if (resolved.rfind(L"\\\\?\\", 0) == 0 && resolved.size() >= 6 && resolved[5] == L':') {
    resolved.erase(0, 4);
  }
  *out = Utf16ToUtf8(std::u16string(resolved.begin(), resolved.end()));
  return Error();
}

Error ReadFile(const std::string& path, Bytes* out) {
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) return err;
  int64_t size = 0;
  err = f.Size(&size);
  if (!err.ok()) return err;
  out->assign(static_cast<size_t>(size > 0 ? size : 0), 0);
  size_t got = 0;
  err = f.ReadAt(out->data(), out->size(), 0, &got);
  if (!err.ok()) return err;
  out->resize(got);
  return f.Close();
}

Error Rename(const std::string& from, const std::string& to) {
  std::wstring wfrom, wto;
  Error err = WidePath("rename", from, &wfrom);
  if (err.ok()) err = WidePath("rename", to, &wto);
  if (!err.ok()) return err;
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", from + " " + to);
  }
  return Error();
}

Error Remove(const std::string& path) {
  std::wstring wide;
  Error err = WidePath("remove", path, &wide);
  if (!err.ok()) return err;
  if (!DeleteFileW(wide.c_str())) return LastError("remove", path);
  return Error();
}

Error SyncDir(const std::string&) { return Error(); }

namespace {

struct DirEntry {
  std::string name;
  bool is_dir;
};

// Links and junctions are reparse points: reported as non-folders, so the
// walk never follows them.
bool IsRealDir(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

Error ListSorted(const std::string& path, std::vector<DirEntry>* out) {
  out->clear();
  std::wstring pattern;
  Error err = WidePath("open", Join(path, "*"), &pattern);
  if (!err.ok()) return err;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  do {
    std::string name = Utf16ToUtf8(std::u16string(fd.cFileName, fd.cFileName + wcslen(fd.cFileName)));
    if (name == "." || name == "..") continue;
    out->push_back({std::move(name), IsRealDir(fd.dwFileAttributes)});
  } while (FindNextFileW(h, &fd));
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) err = Win32Error("readdirent", path, code);
  std::sort(out->begin(), out->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

Error VisitFolder(const std::string& path, const WalkFunc& visit) {
  bool skip = false;
  Error err = visit(path, true, Error(), &skip);
  if (!err.ok() || skip) return err;
  std::vector<DirEntry> entries;
  Error list_err = ListSorted(path, &entries);
  if (!list_err.ok() && !(err = visit(path, true, list_err, &skip)).ok()) return err;
  for (const DirEntry& e : entries) {
    std::string child = Join(path, e.name);
    bool ignored = false;
    err = e.is_dir ? VisitFolder(child, visit) : visit(child, false, Error(), &ignored);
    if (!err.ok()) return err;
  }
  return Error();
}

bool IsDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// "server\share" at the start of q, or npos when q does not start so.
size_t ShareLength(std::string_view q) {
  size_t server_end = q.find_first_of(kPathSeparators);
  if (q.empty() || server_end == 0) return std::string_view::npos;
  if (server_end == std::string_view::npos) return q.size();
  size_t share_end = q.find_first_of(kPathSeparators, server_end + 1);
  return share_end == std::string_view::npos ? q.size() : share_end;
}

// The volume a path starts with: a drive ("C:"), a UNC share
// ("\\server\share"), or either in the long form ("\\?\C:",
// "\\?\UNC\server\share").  The rest of the path is cleaned, never this.
size_t VolumeLength(std::string_view p) {
  if (IsDrive(p)) return 2;
  if (p.size() < 3 || !IsSep(p[0]) || !IsSep(p[1])) return 0;
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSep(p[3])) {
    std::string_view rest = p.substr(4);
    if (IsDrive(rest)) return 6;
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        IsSep(rest[3])) {
      size_t share = ShareLength(rest.substr(4));
      return share == std::string_view::npos ? 8 : 8 + share;
    }
    size_t end = rest.find_first_of(kPathSeparators);
    return end == std::string_view::npos ? p.size() : 4 + end;
  }
  size_t share = ShareLength(p.substr(2));
  return share == std::string_view::npos ? 0 : 2 + share;
}

}  // namespace

Error Walk(const std::string& root, const WalkFunc& visit) {
  // The root is what the user named: a link to a folder means that folder.
  bool skip = false;
  FileInfo info;
  Error err = Stat(root, &info);
  if (!err.ok()) return visit(root, false, err, &skip);
  if (!info.is_dir) return visit(root, false, Error(), &skip);
  return VisitFolder(root, visit);
}

std::string Clean(std::string_view path) {
  size_t vol_len = VolumeLength(path);
  std::string vol(path.substr(0, vol_len));
  for (char& c : vol) c = c == '/' ? '\\' : c;
  std::string_view rest = path.substr(vol_len);
  // Past a share or a long-form prefix, every path is from the root.
  bool rooted = vol_len > 2 || (!rest.empty() && IsSep(rest[0]));
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of(kPathSeparators, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // As on POSIX: "x\.." is where a link at x leads up from, so only the
    // ".." right after the root is known without asking the file system.
    if (part == ".." && rooted && parts.empty()) continue;
    parts.push_back(part);
  }
  std::string out = vol + (rooted ? "\\" : "");
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out.append(parts[k]);
  }
  if (out.empty() || out == vol) out += ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  // "D:" + "clip" is "D:clip", in D:'s current folder, not the root of D:.
  if (!(s.size() == 2 && s[1] == ':')) s.push_back('\\');
  s.append(b);
  return Clean(s);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  path = path.substr(VolumeLength(path));
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "\\";
  size_t sep = path.find_last_of(kPathSeparators);
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string Dir(std::string_view path) {
  size_t vol_len = VolumeLength(path);
  std::string_view rest = path.substr(vol_len);
  size_t sep = rest.find_last_of(kPathSeparators);
  std::string_view dir = sep == std::string_view::npos ? std::string_view() : rest.substr(0, sep + 1);
  return Clean(std::string(path.substr(0, vol_len)) + std::string(dir));
}

void SleepMs(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace tavrel

#endif  // _WIN32
