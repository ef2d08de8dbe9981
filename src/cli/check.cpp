/*
 * Checks recordings one by one: cmdCheck gathers the paths, probeOne turns each into a record, and
 * reportOne prints it, while with --json the records are kept and written as one text at the end.
 * probeOne fills the record even when it fails, because a waiting journal has to be told of for an
 * unreadable file too. A file that cannot be read does not end the run; a failing standard output
 * does.
 */
#include <algorithm>

#include "platform/sha256.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/ui_client.h"
#include "mp4/tail.h"
#include "mp4/atomic.h"
#include "mp4/damaged.h"
#include "mp4/probe.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace tavrel {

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
  // Reading in 1 MiB pieces keeps memory use flat. A 2.5 MiB file takes at least three reads with
  // data and one more that returns 0 bytes and ends the loop.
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

namespace {

// False also when the file cannot be opened, so probeOne then returns the error of mp4OpenTail.
bool CutShort(const std::string& path, mp4Damaged* d) {
  File f;
  return OpenRead(path, &f).ok() && mp4IsCutShort(f, d);
}

// What is known of a file that was not read, for the record a waiting
// journal gives it.
void NoteUnread(const std::string& path, bool pending, mp4Operation op, mp4Probe* probe) {
  *probe = mp4Probe();
  probe->Path = path;
  FileInfo info;
  if (Stat(path, &info).ok()) probe->Size = info.size;
  probe->JournalPending = pending;
  probe->JournalOp = op;
}

}  // namespace

Error probeOne(const std::string& path, bool with_sha256, mp4Probe* probe,
               const ProgressFunc& progress) {
  mp4Operation op = mp4Operation::kOptimize;
  const bool pending = mp4JournalPending(path, &op);
  mp4File file;
  mp4Damaged cut;
  Error err = mp4OpenTail(path, &file);
  const bool read = err.ok();
  // The comma fills the record first and then returns err, still the one from mp4OpenTail. When
  // the file was read, CutShort is not called and cut stays unused.
  if (!read && !CutShort(path, &cut)) return NoteUnread(path, pending, op, probe), err;
  std::string sum;
  if (with_sha256) {
    err = fileSHA256(path, &sum, progress);
    if (!err.ok()) return NoteUnread(path, pending, op, probe), err;
  }
  *probe = read ? mp4DoProbe(file, file.FileSize, sum) : mp4CutShortProbe(path, cut, sum);
  // Set after the assignment above, which replaces the whole record.
  probe->JournalPending = pending;
  probe->JournalOp = op;
  return Error();
}

CheckVerdict reportOne(const std::string& path, const Error& probe_err, const mp4Probe& probe) {
  if (!probe_err.ok()) {
    uiUnreadable(path, probe_err, probe.JournalPending, probe.JournalOp);
    return CheckVerdict::kUnreadable;
  }
  if (probe.CutShort) {
    uiCutShort(path, probe.JournalPending, probe.JournalOp);
    return CheckVerdict::kCutShort;
  }
  uiPrintProbe(probe);
  return CheckVerdict::kRead;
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
  Error unread_err;
  err = collectRecordings(flags.Args(), recursive, &files, &unread_err);
  if (!err.ok()) return err;

  std::vector<mp4Probe> probes;
  // Only the checksum reports through progress.Func(), so without it there is no advance to show.
  Progress progress(files.size(), sha256 && StderrIsTerminal());
  size_t n = 0;
  for (const std::string& path : files) {
    mp4Probe probe;
    progress.Begin(path, ++n);
    // n already counts this file: of three files, the first leaves 3 - 1 = 2.
    uiInterruptFile(path, files.size() - n, "checked");
    err = probeOne(path, sha256, &probe, progress.Func());
    progress.End();
    if (!json) reportOne(path, err, probe);
    // The summary counts the files that were read; a script is also told
    // of one whose journal waits.
    if (err.ok() || (json && probe.JournalPending)) probes.push_back(std::move(probe));
    // Reading on would only produce more lines nobody receives.
    err = StdoutError();
    if (!err.ok()) {
      uiInterruptDone();
      return Also(unread_err, err);
    }
  }
  uiInterruptDone();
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
  // unread_err was held back since the collection so that unreadable folders do not keep the other
  // files from being checked.
  return Also(unread_err, err);
}

}  // namespace tavrel
