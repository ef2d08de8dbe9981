/*
 * Gives tests temporary folders, whole-file reads and writes, symbolic links, the platform's own
 * error texts and child processes, with one implementation for Windows and one for POSIX. The Run
 * functions differ in the options and limits they hand to RunWith, which sends the child's output
 * to files in a TempDir of its own, waits for the child, and reads the files back into a RunResult
 * before that folder is removed. Background starts a process without waiting and keeps its handle
 * or pid until End kills and reaps it. Setup failures mostly abort the test process, while a
 * program that cannot be started shows up as status 127 from RunWith.
 */
#include "test_util.h"

#include "base/error.h"
#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include <random>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavrel::test {

namespace {

// Goes through u8string so that the bytes are read as UTF-8 on both platforms; a path built from a
// plain std::string would be read in the native narrow encoding, which on Windows need not be
// UTF-8.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  // Windows has no mkdtemp, so a random number is drawn until a name is free.
  std::random_device rd;
  for (;;) {
    std::filesystem::path p = std::filesystem::temp_directory_path() /
                              ("tavrel-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false without setting ec when the folder already exists, which
    // means a name collision and another draw; a real error sets ec and aborts below.
    if (std::filesystem::create_directory(p, ec)) {
      std::u8string u8 = p.u8string();
      path_.assign(u8.begin(), u8.end());
      break;
    }
    if (ec) std::abort();
  }
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer, and tmpl holds
  // the final name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
#endif
}

// Errors go into ec and are dropped, because a destructor must not throw and cleanup is best
// effort.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that tests may have taken away, then remove.
  std::filesystem::permissions(FsPath(path_), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The iterator enters a folder on increment, so the body restores the owner's rights on it
  // first; otherwise a folder a test had locked would be passed over and its contents would block
  // remove_all.
  for (auto it = std::filesystem::recursive_directory_iterator(
           FsPath(path_), std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, and so does permissions, so links are left out to keep from
    // changing a folder outside the temporary one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(FsPath(path_), ec);
}

void WriteFileOrDie(const std::string& path, const Bytes& data) {
  std::ofstream f(FsPath(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()),
          static_cast<std::streamsize>(data.size()));
  if (!f) std::abort();
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  WriteFileOrDie(path, Bytes(data.begin(), data.end()));
}

Bytes ReadFileOrDie(const std::string& path) {
  // Opening at the end makes tellg return the size; the read then starts again from offset 0. An
  // empty file gives empty data, since a read of zero bytes succeeds.
  std::ifstream f(FsPath(path), std::ios::binary | std::ios::ate);
  if (!f) std::abort();
  Bytes data(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) std::abort();
  return data;
}

std::string FindProgram(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return "";
#else
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound includes dirs.size() so that the last entry is handled like the others: find returns
  // npos there, colon becomes the length, and start then moves one past it and ends the loop.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    // An empty PATH entry (colon equal to start) is skipped, as its candidate would be "/name" in
    // the root folder.
    if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
#endif
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing. A failed query
  // yields an unknown status, which reads as false.
  return std::filesystem::exists(std::filesystem::symlink_status(FsPath(path), ec));
}

std::string NoSuchFileText() {
#ifdef _WIN32
  return WindowsErrorText(ERROR_FILE_NOT_FOUND);
#else
  return ErrnoText(ENOENT);
#endif
}

std::string NoSuchPathText() {
#ifdef _WIN32
  return WindowsErrorText(ERROR_PATH_NOT_FOUND);
#else
  return ErrnoText(ENOENT);
#endif
}

std::string FileExistsText() {
#ifdef _WIN32
  return WindowsErrorText(ERROR_FILE_EXISTS);
#else
  return ErrnoText(EEXIST);
#endif
}

const char kNoSymlinks[] = "this system does not let the tests make symbolic links";

bool MakeSymlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(FsPath(target), FsPath(link), ec);
#ifdef _WIN32
  return !ec;
#else
  // A POSIX system is expected to allow links, so failure there is a broken setup and not a case
  // to leave out.
  if (ec) std::abort();
  return true;
#endif
}

namespace {

struct Limits {
  int cpu_seconds = 0;  // 0: none
  // Read by the POSIX RunWith alone, and there just when cpu_seconds is above 0; it caps a single
  // allocation under AddressSanitizer.
  int max_alloc_mb = 0;
};

#ifdef _WIN32
std::wstring Wide(const std::string& s) {
  std::u16string w;
  if (!Utf8ToUtf16(s, &w)) std::abort();
  return std::wstring(w.begin(), w.end());
}

// One argument quoted the way CommandLineToArgvW reads it back.
void AppendQuotedArg(std::wstring* cmd, const std::wstring& arg) {
  // Every argument is quoted, needed or not, so that an empty one still reaches the child as an
  // argument.
  if (!cmd->empty()) cmd->push_back(L' ');
  cmd->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are held back until the next character
    // is known. Before a quote they are doubled and one more escapes the quote: one backslash and
    // a quote become three backslashes and a quote. Before anything else they stay as they are.
    cmd->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    cmd->push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  cmd->append(backslashes * 2, L'\\');
  cmd->push_back(L'"');
}

HANDLE InheritableFile(const std::wstring& path, DWORD access, DWORD disposition) {
  // The TRUE makes the handle inheritable; CreateProcessW passes on just such handles, and the
  // child's standard streams depend on it.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// No fork and no resource limits here: the processor-time limit becomes a
// wall-clock limit, after which the child is ended (status -1).
// Unprivileged runs run as they are: Windows has no root whose rights a
// child could drop.
RunResult RunWith(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options, const Limits& limits) {
  TempDir tmp;
  std::string out_path = tmp.Join("out"), err_path = tmp.Join("err");
  const std::string& stdout_path = options.stdout_path.empty() ? out_path : options.stdout_path;
  HANDLE out = InheritableFile(Wide(stdout_path), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = InheritableFile(Wide(err_path), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  std::wstring cmd;
  AppendQuotedArg(&cmd, Wide(program));
  for (const std::string& a : args) AppendQuotedArg(&cmd, Wide(a));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::wstring wcwd = options.cwd.empty() ? L"" : Wide(options.cwd);
  // CreateProcessW may write into the command line, hence the mutable buffer. With no application
  // name it takes the program from the first quoted argument and searches for it.
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                options.cwd.empty() ? nullptr : wcwd.c_str(), &si, &pi);
  // The child holds its own inherited copies, so the parent's can go at once, whether or not the
  // start succeeded.
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  RunResult r;
  if (!started) {
    r.status = 127;
    return r;
  }
  // Wall-clock time runs ahead of processor time on a busy machine, so the limit is stretched
  // fourfold: 10 seconds become 40000 ms.
  DWORD wait_ms = limits.cpu_seconds > 0 ? static_cast<DWORD>(limits.cpu_seconds) * 4000 : INFINITE;
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, wait_ms) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    // TerminateProcess only starts the ending; waiting makes sure the child is gone before its
    // output files are read and removed.
    WaitForSingleObject(pi.hProcess, INFINITE);
    r.status = -1;
  } else if (GetExitCodeProcess(pi.hProcess, &code)) {
    r.status = static_cast<int>(code);
  }
  PROCESS_MEMORY_COUNTERS pmc = {};
  // The process handle keeps the counters readable after the exit, so this has to come before
  // CloseHandle.
  if (GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc)) {
    r.peak_rss_kb = static_cast<int64_t>(pmc.PeakWorkingSetSize / 1024);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Bytes o = options.stdout_path.empty() ? ReadFileOrDie(out_path) : Bytes();
  Bytes e = ReadFileOrDie(err_path);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}
#else
std::string Slurp(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The user and group "nobody" of most systems.
constexpr uid_t kNobody = 65534;

bool DropPrivileges() {
  // Without root there is nothing to drop, and that counts as success. For root the order matters:
  // groups go first, because after setuid the process no longer has the right to change them.
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

RunResult RunWith(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options, const Limits& limits) {
  TempDir tmp;
  std::string out_path = tmp.Join("out"), err_path = tmp.Join("err");
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const std::string& stdout_path = options.stdout_path.empty() ? out_path : options.stdout_path;
    // The files are opened before privileges are dropped, since mkdtemp makes the folder
    // accessible to its owner alone and the user nobody could not create them there.
    int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    // access is asked after the drop, so it answers for the new user; a binary that user cannot
    // reach gives the special status instead of an exec failure.
    if (options.unprivileged && (!DropPrivileges() || ::access(program.c_str(), X_OK) != 0)) {
      ::_exit(kCannotRunUnprivileged);
    }
    if (limits.cpu_seconds > 0) {
      // Soft and hard limit are equal, so the child gets no time beyond the limit to handle a
      // signal and carry on.
      struct rlimit cpu = {static_cast<rlim_t>(limits.cpu_seconds),
                           static_cast<rlim_t>(limits.cpu_seconds)};
      ::setrlimit(RLIMIT_CPU, &cpu);
      const char* old = std::getenv("ASAN_OPTIONS");
      // The caller's own options stay in front; the sanitizer takes the last value of a repeated
      // option, so the ones added here win.
      std::string asan = old != nullptr ? std::string(old) + ":" : "";
      asan += "detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=" +
              std::to_string(limits.max_alloc_mb);
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  ::wait4(pid, &status, 0, &usage);
  RunResult r;
  // A child ended by a signal, such as the one for the processor limit, has no exit status and is
  // reported as -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#ifdef __APPLE__
  r.peak_rss_kb = usage.ru_maxrss / 1024;  // bytes there
#else
  r.peak_rss_kb = usage.ru_maxrss;
#endif
  // With stdout_path set the child never created this file, so the open fails and out stays empty.
  int fd = ::open(out_path.c_str(), O_RDONLY);
  if (fd >= 0) r.out = Slurp(fd);
  ::close(fd);
  fd = ::open(err_path.c_str(), O_RDONLY);
  r.err = Slurp(fd);
  ::close(fd);
  return r;
}
#endif

}  // namespace

#ifdef _WIN32
Background::Background(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  AppendQuotedArg(&cmd, Wide(program));
  for (const std::string& a : args) AppendQuotedArg(&cmd, Wide(a));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
}

bool Background::started() const { return process_ != nullptr; }

void Background::End() {
  if (process_ == nullptr) return;
  // The handle is cleared at the end, so the destructor's call after an explicit End does nothing.
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  process_ = nullptr;
}
#else
Background::Background(const std::string& program, const std::vector<std::string>& args) {
  pid_ = ::fork();
  // Both the parent and a failed fork (pid_ is -1) return here. The child goes on and never
  // returns from the constructor: it becomes the program or leaves through _exit, which skips the
  // test process's exit handlers.
  if (pid_ != 0) return;
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Tells that the fork succeeded, not that execv did.
bool Background::started() const { return pid_ > 0; }

void Background::End() {
  // The guard matters beyond a repeated End: kill with pid -1 would signal every process the user
  // may signal, and with 0 the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}
#endif

bool WaitForFile(const std::string& path, int seconds) {
  // A hundred polls of 10 ms make up each second. The check after the loop covers the last sleep,
  // and is the single check when seconds is 0.
  for (int waited = 0; waited < seconds * 100; ++waited) {
    if (FileExists(path)) return true;
    SleepMs(10);
  }
  return FileExists(path);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return RunWith(program, args, options, Limits{});
}

RunResult RunTavrel(const std::vector<std::string>& args, const std::string& cwd) {
  return Run(TAVREL_BIN_PATH, args, cwd);
}

RunResult RunTavrelWith(const std::vector<std::string>& args, const RunOptions& options) {
  return RunWith(TAVREL_BIN_PATH, args, options, Limits{});
}

RunResult RunTavrelLimited(const std::vector<std::string>& args, int cpu_seconds,
                           int max_alloc_mb) {
  return RunWith(TAVREL_BIN_PATH, args, RunOptions{}, Limits{cpu_seconds, max_alloc_mb});
}

}  // namespace tavrel::test
