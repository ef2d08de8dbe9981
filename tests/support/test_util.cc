#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavrel::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that tests may have taken away, then remove.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFileOrDie(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()),
          static_cast<std::streamsize>(data.size()));
  if (!f) std::abort();
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  WriteFileOrDie(path, Bytes(data.begin(), data.end()));
}

Bytes ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) std::abort();
  Bytes data(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) std::abort();
  return data;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

namespace {
std::string Slurp(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

struct Limits {
  int cpu_seconds = 0;  // 0: none
  int max_alloc_mb = 0;
};

// The user and group "nobody" of most systems.
constexpr uid_t kNobody = 65534;

bool DropPrivileges() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

RunResult RunWith(const std::string& program, const std::vector<std::string>& args,
                  const RunSpec& spec, const Limits& limits) {
  TempDir tmp;
  std::string out_path = tmp.Join("out"), err_path = tmp.Join("err");
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const std::string& stdout_path = spec.stdout_path.empty() ? out_path : spec.stdout_path;
    int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    if (spec.unprivileged && (!DropPrivileges() || ::access(program.c_str(), X_OK) != 0)) {
      ::_exit(kCannotRunUnprivileged);
    }
    if (limits.cpu_seconds > 0) {
      struct rlimit cpu = {static_cast<rlim_t>(limits.cpu_seconds),
                           static_cast<rlim_t>(limits.cpu_seconds)};
      ::setrlimit(RLIMIT_CPU, &cpu);
      const char* old = std::getenv("ASAN_OPTIONS");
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
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#ifdef __APPLE__
  r.peak_rss_kb = usage.ru_maxrss / 1024;  // bytes there
#else
  r.peak_rss_kb = usage.ru_maxrss;
#endif
  int fd = ::open(out_path.c_str(), O_RDONLY);
  if (fd >= 0) r.out = Slurp(fd);
  ::close(fd);
  fd = ::open(err_path.c_str(), O_RDONLY);
  r.err = Slurp(fd);
  ::close(fd);
  return r;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd) {
  RunSpec spec;
  spec.cwd = cwd;
  return RunWith(program, args, spec, Limits{});
}

RunResult RunTavrel(const std::vector<std::string>& args, const std::string& cwd) {
  return Run(TAVREL_BIN_PATH, args, cwd);
}

RunResult RunTavrelWith(const std::vector<std::string>& args, const RunSpec& spec) {
  return RunWith(TAVREL_BIN_PATH, args, spec, Limits{});
}

RunResult RunTavrelLimited(const std::vector<std::string>& args, int cpu_seconds,
                           int max_alloc_mb) {
  return RunWith(TAVREL_BIN_PATH, args, RunSpec{}, Limits{cpu_seconds, max_alloc_mb});
}

}  // namespace tavrel::test
