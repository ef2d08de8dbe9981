/*
 * Gives a fuzz process one scratch folder, made on first use, and the files in it. ScratchPath
 * goes through MakeFolder, which keeps the path in Folder's static for later calls and for
 * RemoveFolder at exit. Errors end in Fail, which does not return.
 */
#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/fs.h"

namespace tavrel::fuzz {

namespace {

std::filesystem::path& Folder() {
  static std::filesystem::path folder;
  return folder;
}

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
}

const std::filesystem::path& MakeFolder() {
  std::filesystem::path& folder = Folder();
  if (!folder.empty()) return folder;
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::filesystem::path p = base / ("tavrel-fuzz-" + std::to_string(rd()));
    // False also when the name is taken, so a folder of another process is never adopted; the next
    // random number is tried.
    if (std::filesystem::create_directory(p, ec)) {
      folder = p;
      // Folder's static was constructed before this registration, so it is destroyed only after
      // RemoveFolder has run.
      std::atexit(RemoveFolder);
      return folder;
    }
  }
  Fail("cannot create a scratch folder");
}

}  // namespace

std::string ScratchPath(const std::string& name) { return (MakeFolder() / name).string(); }

void WriteScratch(const std::string& path, std::span<const uint8_t> data) {
  File f;
  Error err = CreateTrunc(path, &f);
  if (err.ok()) err = f.Write(data.data(), data.size());
  if (err.ok()) err = f.Close();
  if (!err.ok()) Fail("scratch file: " + err.message());
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tavrel::fuzz
