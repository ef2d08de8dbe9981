/*
 * Turns the command line into an exit status. The first argument picks the command, and the rest
 * go to that command, which parses its flags and then expands the remaining paths into a sorted
 * file list. A bad flag, an unreadable path or an empty list comes back as an Error, and only the
 * dispatcher prints it and maps it to a status.
 */
#include "main.h"

#include <algorithm>

#include "console.h"
#include "fs.h"
#include "options.h"
#include "text.h"
#include "ui_client.h"

namespace tavrel {

namespace {

// Looks only at the last path component, so "a.mp4/readme" does not match, while "dir/CLIP.MP4"
// does.
bool HasMp4Extension(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos
                                     ? 0
                                     : path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // of a UTF-8 name can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".mp4";
}

}  // namespace

Error collectFiles(const std::vector<std::string>& args, bool recursive,
                   std::vector<std::string>* files) {
  // Results gather here, so *files is left untouched when any path fails.
  std::vector<std::string> out;
  for (const std::string& root : args) {
    FileInfo info;
    Error err = Stat(root, &info);
    if (!err.ok()) return err;
    if (!info.is_dir) {
      out.push_back(root);
      continue;
    }
    err = Walk(root, [&](const std::string& path, bool is_dir, const Error& walk_err,
                         bool* skip) -> Error {
      if (!walk_err.ok()) return walk_err;
      if (is_dir) {
        // The root is exempt, since skipping it would lose the files directly inside the folder.
        if (!recursive && path != root) *skip = true;
        return Error();
      }
      // The rfind from position 0 is a prefix test: "._clip.mp4" is left out of a folder search,
      // yet is accepted when named directly.
      if (HasMp4Extension(path) && Base(path).rfind("._", 0) != 0) {
        out.push_back(path);
      }
      return Error();
    });
    if (!err.ok()) return err;
  }
  std::sort(out.begin(), out.end());
  *files = std::move(out);
  return Error();
}

Error cmdCheck(const std::vector<std::string>& args) {
  bool recursive = false, sha256 = false, json = false;
  FlagSet flags(uiUsage);
  flags.Bool("r", &recursive);
  flags.Bool("sha256", &sha256);
  flags.Bool("json", &json);
  Error err = flags.Parse(args);
  if (!err.ok()) return err;
  std::vector<std::string> files;
  err = collectFiles(flags.Args(), recursive, &files);
  if (!err.ok()) return err;
  // Directly named files count whatever their extension, so this means no paths were given or the
  // folders held no match.
  if (files.empty()) return Error::New("no .mp4 files found");
  return Error();
}

Error cmdRepair(const std::vector<std::string>& args) {
  bool recursive = false, preview = false, copy = false, conservative = false;
  bool device_safe = false, full = false, force = false;
  uint64_t video_timescale = 240000;
  FlagSet flags(uiUsage);
  flags.Bool("r", &recursive);
  flags.Bool("n", &preview);
  flags.Bool("copy", &copy);
  flags.Bool("conservative", &conservative);
  flags.Bool("device-safe", &device_safe);
  flags.Bool("full", &full);
  flags.Bool("force", &force);
  flags.Uint64("video-timescale", &video_timescale);
  Error err = flags.Parse(args);
  if (!err.ok()) return err;
  std::vector<std::string> files;
  err = collectFiles(flags.Args(), recursive, &files);
  if (!err.ok()) return err;
  if (files.empty()) return Error::New("no .mp4 files found");
  return Error();
}

int RunMain(const std::vector<std::string>& args) {
  if (args.empty()) {
    uiUsage();
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    uiUsage();
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    WriteStdout(versionString() + "\n");
    return 0;
  }
  Error err;
  if (word == "check") {
    err = cmdCheck(rest);
  } else if (word == "optimize" || word == "repair") {
    err = cmdRepair(rest);
  } else {
    WriteStderr(Format("%s %q\n\n", "Unknown command:", word));
    uiUsage();
    return 2;
  }
  // Status 1 means a command failed; a missing or unknown command word gives 2.
  if (!err.ok()) {
    WriteStderr(Format("\n%s %v\n", "Note:", err));
    return 1;
  }
  return 0;
}

}  // namespace tavrel

#ifndef TAVREL_NO_ENTRY
int main(int argc, char** argv) {
  return tavrel::RunMain(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
