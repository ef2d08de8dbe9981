#include "cli/collect.h"

#include <algorithm>
#include <map>
#include <utility>

#include "cli/ui_client.h"
#include "mp4/atomic.h"
#include "platform/fs.h"

namespace tavrel {

namespace {

bool HasMp4Extension(const std::string& path) {
  size_t dot = ExtensionStart(path);
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".mp4";
}

bool Collectable(const std::string& path) {
  return HasMp4Extension(path) && Base(path).rfind("._", 0) != 0;
}

}  // namespace

size_t ExtensionStart(const std::string& path) {
  size_t slash = path.find_last_of(kPathSeparators);
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return std::string::npos;
  }
  return dot;
}

Error UnreadableError(const Unreadable& unread) {
  if (unread.entries > 0) {
    return Errorf("%s: %d", "files or folders could not be read", unread.folders + unread.entries);
  }
  if (unread.folders == 0) return Error();
  return Errorf("%s: %d", "folders could not be read", unread.folders);
}

namespace {

// The entries of each folder walked, by name, with the path the walk gave.
using FolderNames = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// A journal whose recording was renamed or moved is met by no run over a
// recording: the folder's listing is where it can be named.
void NameOrphanJournals(const FolderNames& folders) {
  for (const auto& [folder, entries] : folders) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    for (const std::string& orphan : mp4OrphanJournals(names)) {
      for (const auto& [name, path] : entries) {
        if (name == orphan) uiOrphanJournal(path);
      }
    }
  }
}

}  // namespace

Error collectFiles(const std::vector<std::string>& args, bool recursive,
                   std::vector<std::string>* files, Unreadable* unread_out) {
  std::vector<std::string> out;
  Unreadable unread;
  for (const std::string& root : args) {
    FileInfo info;
    Error err = Stat(root, &info);
    if (!err.ok()) return err;
    if (!info.is_dir) {
      out.push_back(root);
      continue;
    }
    FolderNames folders;
    err = Walk(root, [&](const std::string& path, bool is_dir, const Error& walk_err,
                         bool* skip) -> Error {
      if (!is_dir && path != root) folders[Dir(path)].push_back({Base(path), path});
      if (!walk_err.ok()) {
        // One folder a user cannot read (a card's trash or index folder)
        // must not hide every recording beside it; the named folder itself
        // must be readable.
        if (path == root) return walk_err;
        if (is_dir) {
          ++unread.folders;
        } else {
          // Of unknown kind: without descending it matters only if it
          // would be taken as a file.
          if (!recursive && !Collectable(path)) return Error();
          ++unread.entries;
        }
        uiUnreadableFolder(walk_err, is_dir);
        return Error();
      }
      if (is_dir) {
        if (!recursive && path != root) *skip = true;
        return Error();
      }
      if (Collectable(path)) out.push_back(path);
      return Error();
    });
    if (!err.ok()) return err;
    NameOrphanJournals(folders);
  }
  std::sort(out.begin(), out.end());
  *files = std::move(out);
  *unread_out = unread;
  return Error();
}

Error collectRecordings(const std::vector<std::string>& args, bool recursive,
                        std::vector<std::string>* files, Error* unread_err) {
  Unreadable unread;
  Error err = collectFiles(args, recursive, files, &unread);
  if (!err.ok()) return err;
  *unread_err = UnreadableError(unread);
  uiNamesOfRun(*files);
  if (files->empty()) return Also(Error::New("no .mp4 files found"), *unread_err);
  return Error();
}

}  // namespace tavrel
