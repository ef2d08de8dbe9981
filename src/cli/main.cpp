#include "cli/commands.h"

#include <algorithm>

#include "base/sha256.h"
#include "base/text.h"
#include "cli/options.h"
#include "cli/ui_client.h"
#include "mp4/atom.h"
#include "mp4/atomic.h"
#include "mp4/fix.h"
#include "mp4/probe.h"
#include "mp4/verify.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace tavrel {

namespace {

// Where the extension begins: the last "." of the text after the last
// separator, or npos when that text has none.
size_t ExtensionStart(const std::string& path) {
  size_t slash = path.find_last_of(kPathSeparators);
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return std::string::npos;
  }
  return dot;
}

bool HasMp4Extension(const std::string& path) {
  size_t dot = ExtensionStart(path);
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".mp4";
}

// Both errors in one, for the single "Note:" line that sums up a run.
Error Also(const Error& first, const Error& second) {
  if (first.ok()) return second;
  if (second.ok()) return first;
  return Error::Wrapped(first.message() + "; " + second.message(), first);
}

bool Collectable(const std::string& path) {
  return HasMp4Extension(path) && Base(path).rfind("._", 0) != 0;
}

Error UnreadableError(const Unreadable& unread) {
  if (unread.entries > 0) {
    return Errorf("%s: %d", "files or folders could not be read", unread.folders + unread.entries);
  }
  if (unread.folders == 0) return Error();
  return Errorf("%s: %d", "folders could not be read", unread.folders);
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
    err = Walk(root, [&](const std::string& path, bool is_dir, const Error& walk_err,
                         bool* skip) -> Error {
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
  }
  std::sort(out.begin(), out.end());
  *files = std::move(out);
  *unread_out = unread;
  return Error();
}

Error fileSHA256(const std::string& path, std::string* hex, const ProgressFunc& progress) {
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) return err;
  f.AdviseSequential();
  int64_t size = 0, done = 0;
  if (progress) {
    err = f.Size(&size);
    if (!err.ok()) return err;
    progress(0, size);
  }
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> buf(kChunk);
  Sha256 digest;
  for (;;) {
    size_t got = 0;
    err = f.Read(buf.data(), buf.size(), &got);
    if (!err.ok()) return err;
    if (got == 0) break;
    digest.Update(buf.data(), got);
    done += static_cast<int64_t>(got);
    if (progress) progress(done, std::max(size, done));  // a file that grew
  }
  *hex = DigestHex(digest.Final());
  return Error();
}

Error probeOne(const std::string& path, bool with_sha256, mp4Probe* probe,
               const ProgressFunc& progress) {
  mp4File file;
  Error err = mp4OpenTail(path, &file);
  if (!err.ok()) return err;
  std::string sum;
  if (with_sha256) {
    err = fileSHA256(path, &sum, progress);
    if (!err.ok()) return err;
  }
  *probe = mp4DoProbe(file, file.FileSize, sum);
  probe->JournalPending = mp4JournalPending(path);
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
  Unreadable unread;
  err = collectFiles(flags.Args(), recursive, &files, &unread);
  if (!err.ok()) return err;
  const Error unread_err = UnreadableError(unread);
  if (files.empty()) return Also(Error::New("no .mp4 files found"), unread_err);

  std::vector<mp4Probe> probes;
  Progress progress(files.size(), sha256 && StderrIsTerminal());
  size_t n = 0;
  for (const std::string& path : files) {
    mp4Probe probe;
    progress.Begin(path, ++n);
    err = probeOne(path, sha256, &probe, progress.Func());
    progress.End();
    if (err.ok()) {
      if (!json) uiPrintProbe(probe);
      probes.push_back(std::move(probe));
    } else if (!json) {
      uiUnreadable(path, err, mp4JournalPending(path));
    }
    // Reading on would only produce more lines nobody receives.
    err = StdoutError();
    if (!err.ok()) return Also(unread_err, err);
  }
  if (json) {
    std::string text;
    err = mp4ProbesJSON(probes, &text);
    if (err.ok()) {
      WriteStdout(text);
      err = StdoutError();
    }
  } else if (probes.size() > 1) {
    uiPrintSummary(probes);
  }
  return Also(unread_err, err);
}

std::string copyPathFor(const std::string& path) {
  size_t dot = ExtensionStart(path);
  if (dot == std::string::npos) return path + ".optimized";
  return path.substr(0, dot) + ".optimized" + path.substr(dot);
}

namespace {

// A new index is written back over the old one and the bytes after it.  When
// media data follows the old index, a new index of another length would
// shift every media byte away from the chunk offsets that point at it.
Error CheckMediaStaysPut(const mp4File& old_file, size_t new_moov_len) {
  bool media_behind = !old_file.TailComplete || old_file.MdatOff > old_file.MoovOff;
  if (!media_behind) return Error();
  int64_t old_moov_len = old_file.FileSize - old_file.MoovOff - old_file.TailLen;
  if (old_file.TailComplete && static_cast<int64_t>(new_moov_len) == old_moov_len) {
    return Error();
  }
  return Error::New(
      "the index lies in front of the media data and its new size would move the "
      "media - nothing was written, your file is unchanged");
}

constexpr int kGoOn = -1;

// Steps 2 to 6: returns kGoOn, or the outcome that ends the file (with *err
// for a failure).
int DiagnoseForRepair(const mp4Held& held, bool minimal, bool keep_timescale, bool force,
                      mp4File* first, Error* err) {
  if (!mp4OpenTailFile(held.Recording, held.Path, first).ok()) {
    uiSkippedNotOurs();
    return 2;
  }
  // Before recognition, which a damaged index can mislead (its video trak
  // lost), and whatever --force says: what was dropped would stay lost.
  if (!first->Damage.empty()) {
    *err = Errorf("%s: %w",
                  "the index is damaged, so nothing was written and your file is unchanged",
                  Error::New(first->Damage));
    return 0;
  }
  std::string reason;
  if (!mp4Recognize(*first, &reason)) {
    if (!force) {
      uiSkippedNotOurs();
      return 2;
    }
    uiForced();
  }
  mp4Probe probe = mp4DoProbe(*first, first->FileSize, "");
  if (!mp4NeedsFix(probe, minimal, keep_timescale)) {
    uiAlreadyFixed();
    return 2;
  }
  uiRepairIssues(probe, minimal, keep_timescale);
  return kGoOn;
}

}  // namespace

int repairOne(const std::string& path, bool minimal, bool keep_timescale,
              uint32_t video_timescale, bool preview, bool copy, bool force, Error* err,
              Progress* progress) {
  // Held, and locked against a second run, from the journal replay to the
  // last write; every parse reads through this descriptor.
  mp4Held held;
  Error e = mp4HoldRecording(path, &held);
  if (!e.ok()) {
    // Another run holds it, or it changed while it was opened.
    if (e.Errno() == 0) return *err = e, 0;
    uiSkippedUnreadable(e);
    return 2;
  }
  FileInfo seen;
  e = held.Recording.Info(&seen);
  if (!e.ok()) return *err = e, 0;
  mp4Recovery rec = mp4RecoverSidecar(held.Real, &seen);
  if (!rec.Err.ok()) return *err = rec.Err, 0;
  if (rec.Found) uiRecovered(rec.Found, rec.Replayed, rec.Discarded, rec.Message);

  // Our own removal of a hard link to the recording left at the copy's
  // temporary name would move the recording's change time.  A name that
  // cannot be cleared now is met again when a copy is written.
  if (copy && !preview) mp4RemoveCopyLeftover(copyPathFor(path));
  // What a write must still find: the file as this run reads it.
  e = held.Recording.Info(&seen);
  if (!e.ok()) return *err = e, 0;
  const mp4Target target{held.Real, seen};
  mp4File first;
  int outcome = DiagnoseForRepair(held, minimal, keep_timescale, force, &first, err);
  if (outcome != kGoOn) return outcome;

  mp4File second;
  e = mp4OpenTailFile(held.Recording, path, &second);
  if (!e.ok()) return *err = e, 0;
  e = mp4ApplyFix(&second, minimal, keep_timescale, video_timescale);
  if (!e.ok()) return *err = e, 0;

  // The new moov is serialized once, straight into the tail region it
  // starts; the re-parse views those very bytes.
  auto tail = std::make_shared<Bytes>(second.Moov->Serialize(first.Tail->size()));
  const size_t moov_size = tail->size();
  tail->insert(tail->end(), first.Tail->begin(), first.Tail->end());
  second = mp4File();

  mp4File reread;
  e = mp4RebuildFromMoov(first, SharedBytes(tail, tail->data(), moov_size), &reread);
  if (!e.ok()) {
    *err = Errorf("%s: %w", "the new index could not be re-read, so nothing was written", e);
    return 0;
  }
  bool pass = false;
  std::vector<mp4Check> checks = mp4Verify(first, reread, &pass);
  uiChecks(checks, pass);
  if (!pass) {
    *err = Error::New("verification did not pass - nothing was written, your file is unchanged");
    return 0;
  }
  e = CheckMediaStaysPut(first, moov_size);
  if (!e.ok()) return *err = e, 0;

  if (preview) {
    uiDryRun();
    return 1;
  }
  if (copy) {
    std::string dst = copyPathFor(path);
    ProgressFunc told = progress != nullptr ? progress->Func() : nullptr;
    auto written = [&] {
      if (progress != nullptr) progress->End();
      uiWroteCopy(dst);
    };
    e = mp4WriteCopyFunc(dst, mp4WriteCopyStreaming(target, first.MoovOff, *tail, told),
                         seen.perm & 0777, [&] { return mp4StillTarget(target); }, written);
    if (progress != nullptr) progress->End();
    if (!e.ok()) return *err = e, 0;
    return 1;
  }
  e = mp4WriteInPlace(target, first.MoovOff, {first.MoovBytes.span(), *first.Tail}, *tail);
  if (!e.ok()) return *err = e, 0;
  uiWroteInPlace();
  return 1;
}

Error cmdRepair(const std::vector<std::string>& args) {
  bool recursive = false, preview = false, copy = false, conservative = false;
  bool device_safe = false, full = false, force = false;
  uint32_t video_timescale = 240000;
  FlagSet flags(uiUsage);
  flags.Bool("r", &recursive);
  flags.Bool("n", &preview);
  flags.Bool("copy", &copy);
  flags.Bool("conservative", &conservative);
  flags.Bool("device-safe", &device_safe);
  flags.Bool("full", &full);
  flags.Bool("force", &force);
  flags.Uint32("video-timescale", &video_timescale);
  Error err = flags.Parse(args);
  if (!err.ok()) return err;
  std::vector<std::string> files;
  Unreadable unread;
  err = collectFiles(flags.Args(), recursive, &files, &unread);
  if (!err.ok()) return err;
  const Error unread_err = UnreadableError(unread);
  if (files.empty()) return Also(Error::New("no .mp4 files found"), unread_err);

  const bool minimal = !full && !conservative && !device_safe;
  const bool keep_timescale = conservative || device_safe;
  int64_t optimized = 0, unchanged = 0, failed = 0;
  Progress progress(files.size(), copy && !preview && StderrIsTerminal());
  size_t n = 0;
  for (const std::string& path : files) {
    // An interrupt that came as a copy was finishing stops the run here.
    TakeNotedInterrupt();
    uiRepairHeader(path);
    Error file_err;
    progress.Begin(path, ++n);
    int outcome = repairOne(path, minimal, keep_timescale, video_timescale, preview, copy, force,
                            &file_err, &progress);
    progress.End();
    if (outcome == 1) {
      ++optimized;
    } else if (outcome == 2) {
      ++unchanged;
    } else {
      uiRepairFailed(file_err);
      ++failed;
    }
  }
  uiRepairSummary(optimized, unchanged, failed);
  if (failed > 0) err = Errorf("%s: %d", "files could not be optimized", failed);
  return Also(err, unread_err);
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
  Error err;
  if (word == "-v" || word == "version" || word == "--version") {
    WriteStdout(versionString() + "\n");
  } else if (word == "check") {
    err = cmdCheck(rest);
  } else if (word == "optimize" || word == "repair") {
    err = cmdRepair(rest);
  } else {
    WriteStderr(Format("%s %q\n\n", "Unknown command:", word));
    uiUsage();
    return 2;
  }
  // A report that did not reach its reader is a failed run, whatever the
  // command thought of its files.  A command that already named the write
  // error is not told it twice.
  Error out_err = StdoutError();
  if (!out_err.ok() && err.message().find(out_err.message()) == std::string::npos) {
    err = Also(err, out_err);
  }
  if (!err.ok()) {
    WriteStderr(Format("\n%s %v\n", "Note:", err));
    return 1;
  }
  return 0;
}

}  // namespace tavrel

#ifndef TAVREL_NO_ENTRY
int main(int argc, char** argv) {
  return tavrel::RunMain(tavrel::CommandLineArgs(argc, argv));
}
#endif
