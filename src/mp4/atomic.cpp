#include "mp4/atomic.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "platform/sha256.h"
#include "base/text.h"
#include "mp4/box_head.h"
#include "mp4/tail.h"
#include "platform/interrupt.h"

namespace tavrel {

mp4TestSeams mp4Seams;

const char kMp4ChangedText[] =
    "the recording changed while it was being optimized - nothing was written";
const char kMp4WriterText[] =
    "another program is still writing this recording - nothing was written";
const char kMp4WrittenMeanwhileText[] =
    "another program wrote to the recording while its new index was being written - run "
    "tavrel check on it";

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;
// Small enough to report progress several times a second on a slow disk,
// large enough that the kernel's copy calls cost nothing measurable.
constexpr int64_t kCopyProgressStep = int64_t{16} << 20;
// A journal holds an index and the bytes after it twice over (before and
// after a repair, which adds at most a few bytes per sample): a file four
// times the largest index is beyond any journal this tool writes.
constexpr int64_t kMaxSidecarSize = 4096 + 4 * (kMp4MaxMoovBytes + kMp4MaxTailBytes);
// More than any journal's header and table of edits.
constexpr int64_t kJournalHeadRoom = 4096;
// What btrfs was seen to need for the tree blocks that record where the
// new copies of overwritten blocks went, several times over.
constexpr int64_t kRoomMargin = int64_t{1} << 20;

Error Step(mp4Step step) { return mp4Seams.step ? mp4Seams.step(step) : Error(); }

Error ApplyStep(mp4ApplyStep s) {
  switch (s) {
    case mp4ApplyStep::kReserve: return Step(mp4Step::kCommitReserve);
    case mp4ApplyStep::kGrow: return Step(mp4Step::kCommitGrow);
    case mp4ApplyStep::kWrite: return Step(mp4Step::kCommitWrite);
    case mp4ApplyStep::kWriteRest: return Step(mp4Step::kCommitWriteRest);
    case mp4ApplyStep::kTruncate: return Step(mp4Step::kCommitTruncate);
    case mp4ApplyStep::kSync: return Step(mp4Step::kCommitSync);
  }
  return Error();
}

void Sleep(int ms) {
  if (mp4Seams.sleep) {
    mp4Seams.sleep(ms);
  } else {
    SleepMs(ms);
  }
}

bool NameTooLong(const Error& err) { return err.Errno() == ENAMETOOLONG; }

// Longer than any file system takes as one name.  Some drivers answer such
// a name with another error than "too long", so it is not even tried.
constexpr size_t kMaxNameBytes = 255;
bool NameTooLong(const std::string& path) { return Base(path).size() > kMaxNameBytes; }

// A name of fixed, short length for the file of the given name, that no
// other file of this tool's takes: ".tavrel-" and 16 hex digits of the
// name's digest, then suffix.
constexpr char kShortPrefix[] = ".tavrel-";
constexpr size_t kShortHexDigits = 16;
std::string ShortName(const std::string& name, const std::string& suffix) {
  const std::string hex = DigestHex(Sha256Of(name.data(), name.size()));
  return kShortPrefix + hex.substr(0, kShortHexDigits) + suffix;
}

// The short name beside path: for where path plus a suffix is too long a
// name.
std::string ShortSibling(const std::string& path, const std::string& suffix) {
  return Join(Dir(path), ShortName(Base(path), suffix));
}

constexpr char kJournalSuffix[] = ".moovfix";

// Whether name has the form of a journal's short name.
bool IsShortJournalName(const std::string& name) {
  const std::string prefix = kShortPrefix, suffix = kJournalSuffix;
  if (name.size() != prefix.size() + kShortHexDigits + suffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A copy is written under dst + ".tmp", or a short name where that is too
// long a name.
std::string CopyTmpPath(const std::string& dst) {
  const std::string tmp = dst + ".tmp";
  return NameTooLong(tmp) ? ShortSibling(dst, ".tmp") : tmp;
}

Error RemoveSidecar(const std::string& sidecar) {
  Error err = Step(mp4Step::kSidecarRemove);
  return err.ok() ? Remove(sidecar) : err;
}

// A removal counts only when the name is really gone from a folder that is
// still there: on a device that vanished, "not found" proves nothing.
Error CheckGone(const std::string& sidecar) {
  FileInfo info;
  Error err = Lstat(sidecar, &info);
  if (err.ok()) return Errorf("remove %s: still there", sidecar);
  if (!err.IsNotExist()) return err;
  err = SyncDir(Dir(sidecar));
  if (err.ok()) err = Stat(Dir(sidecar), &info);
  return err;
}

Error RemoveOnce(const std::string& sidecar) {
  Error err = RemoveSidecar(sidecar);
  if (!err.ok() && !err.IsNotExist()) return err;
  return CheckGone(sidecar);
}

Error RetryRemoveSidecar(const std::string& sidecar) {
  return mp4RetryIO([&] { return RemoveOnce(sidecar); });
}

// Removes a journal this run wrote but will not commit.  Leaving it would
// make the next run compare it with the recording for nothing.
Error DropJournal(const std::string& sidecar, const Error& err) {
  Error rm = RetryRemoveSidecar(sidecar);
  if (!rm.ok()) return Errorf("%w (and its journal %s could not be removed: %v)", err, sidecar, rm);
  return err;
}

Error NotOurs(const std::string& sidecar, const Error& why) {
  return Errorf(
      "%s is not a journal this version of tavrel can use (%v) - it and the recording were left "
      "as they are; move it elsewhere and run again",
      sidecar, why);
}

Error NotThisRecording(const std::string& sidecar, const std::string& why) {
  return Errorf(
      "the journal %s does not belong to this recording (%s) - it was not replayed, and it and "
      "the recording were left as they are; move it elsewhere and run again",
      sidecar, why);
}

// The refusal of a recording another run holds, saying what that run does
// as its lock's tag tells (holder, -1 where it does not).
Error LockedByAnotherRun(int holder) {
  switch (static_cast<mp4Operation>(holder)) {
    case mp4Operation::kOptimize:
      return Error::New("another tavrel run is optimizing this recording - nothing was written");
    case mp4Operation::kRescue:
    case mp4Operation::kRedo:
      return Error::New("another tavrel run is rescuing this recording - nothing was written");
    case mp4Operation::kUndo:
      return Error::New(
          "another tavrel run is undoing the rescue of this recording - nothing was written");
  }
  return Error::New("another tavrel run is working on this recording - nothing was written");
}

// How a file at the sidecar's name was judged.
enum class SidecarKind {
  kValid,
  kDamaged,     // ours, but its write never completed
  kForeign,     // not ours, or of a later build: never deleted, never replayed
  kUnreadable,  // may be perfectly good
};

Error ReadSidecar(const std::string& sidecar, mp4Journal* journal, SidecarKind* kind) {
  *kind = SidecarKind::kUnreadable;
  FileInfo named;
  Error err = Lstat(sidecar, &named);
  if (!err.ok()) return err;
  *kind = SidecarKind::kForeign;
  if (!named.is_regular) return NotOurs(sidecar, Error::New("not a regular file"));
  *kind = SidecarKind::kUnreadable;
  File f;
  err = OpenRead(sidecar, &f);
  if (!err.ok()) return err;
  FileInfo opened;
  err = f.Info(&opened);
  if (!err.ok()) return err;
  *kind = SidecarKind::kForeign;
  if (!SameFile(named, opened)) return NotOurs(sidecar, Error::New("replaced while it was read"));
  uint8_t magic[8];
  size_t got = 0;
  err = f.ReadAt(magic, sizeof magic, 0, &got);
  if (!err.ok()) return *kind = SidecarKind::kUnreadable, err;
  if (!mp4StartsLikeJournal(std::span<const uint8_t>(magic, got))) {
    return NotOurs(sidecar, Error::New("sidecar 魔数不符"));
  }
  // Read whole only what this tool could have written.
  if (opened.size > kMaxSidecarSize) {
    return NotOurs(sidecar, Errorf("too large: %s bytes", mp4Comma(opened.size)));
  }
  *kind = SidecarKind::kUnreadable;
  auto data = std::make_shared<Bytes>(static_cast<size_t>(std::min(opened.size, kMaxSidecarSize)));
  err = f.ReadAt(data->data(), data->size(), 0, &got);
  if (!err.ok()) return err;
  data->resize(got);
  Error why;
  switch (mp4DecodeJournal(data, journal, &why)) {
    case mp4JournalKind::kValid:
      *kind = SidecarKind::kValid;
      return Error();
    case mp4JournalKind::kDamaged:
      *kind = SidecarKind::kDamaged;
      return why;
    case mp4JournalKind::kForeign:
      *kind = SidecarKind::kForeign;
      return NotOurs(sidecar, why);
  }
  return why;
}

// What wrote the journal at sidecar, from its first bytes alone: a waiting
// journal is named before anything decides whether it is valid.
mp4Operation JournalOperation(const std::string& sidecar) {
  File f;
  uint8_t head[32];
  size_t got = 0;
  if (!OpenRead(sidecar, &f).ok() || !f.ReadAt(head, sizeof head, 0, &got).ok() || got < 32 ||
      !mp4StartsLikeJournal(std::span<const uint8_t>(head, 8)) || head[7] != 0x03) {
    return mp4Operation::kOptimize;
  }
  const uint32_t op = GetU32(head + 28);
  return op >= 1 && op <= 4 ? static_cast<mp4Operation>(op) : mp4Operation::kOptimize;
}

// ---- journals of earlier builds ----

// The tables that a repair never changes: where each track's chunks are and
// how large its samples are.  Two indexes share them only when they
// describe the same media.
using MediaTables = std::vector<std::pair<std::string, Bytes>>;

// The tables of the one moov box that box holds whole; false for anything
// else (torn, mixed, or a track without its sample table).
bool MoovTables(std::span<const uint8_t> box, MediaTables* tables) {
  mp4AtomList top = mp4ParseAtoms(box, 0, box.size());
  if (top.size() != 1 || top[0]->Typ != "moov" || !mp4CheckIndex(*top[0]).ok()) return false;
  tables->clear();
  for (const mp4Atom* trak : top[0]->FindAll("trak")) {
    const mp4Atom* stbl = trak->Find("mdia/minf/stbl");
    if (stbl == nullptr) return false;
    tables->push_back({"trak", {}});
    for (const char* type : {"stco", "co64", "stsz", "stz2"}) {
      if (const mp4Atom* t = stbl->Find(type)) tables->push_back({type, t->Payload.ToBytes()});
    }
  }
  return true;
}

// The size of the box whose header starts h (n bytes available) and which
// ends within to_end bytes, or 0.
uint64_t BoxSizeOf(const uint8_t* h, size_t n, uint64_t to_end) {
  mp4BoxHead head;
  return mp4ReadBoxHead(h, n, 0, to_end, &head) ? head.size : 0;
}

// The tables of the moov a payload begins with; false when it begins with
// none, which this tool never wrote.
bool JournalTables(std::span<const uint8_t> payload, MediaTables* tables) {
  uint64_t box = BoxSizeOf(payload.data(), payload.size(), payload.size());
  if (payload.size() < 8 || std::memcmp(payload.data() + 4, "moov", 4) != 0 || box == 0 ||
      box > payload.size()) {
    return false;
  }
  return MoovTables(payload.first(box), tables);
}

// An earlier build cut the recording at the offset, then wrote the payload
// there.  What that leaves: the old index still whole at the offset (the
// same media as the journal's), or the file ending k bytes after the offset
// with the payload's first k bytes there (zeros where a torn write did not
// land).
Error V1StateOf(const File& f, const mp4Change& c, const MediaTables& journal,
                mp4WriteState* state, std::string* why) {
  *state = mp4WriteState::kOther;
  const mp4Edit& e = c.Edits[0];
  int64_t len = 0;
  Error err = f.Size(&len);
  if (!err.ok()) return err;
  if (e.Off > len) {
    *why = Format("its offset %s lies past the end of the recording, which has %s bytes",
                  mp4Comma(e.Off), mp4Comma(len));
    return Error();
  }
  if (len <= c.LenAfter) {
    Bytes here(static_cast<size_t>(len - e.Off));
    size_t got = 0;
    err = f.ReadAt(here.data(), here.size(), e.Off, &got);
    if (!err.ok()) return err;
    bool prefix = got == here.size();
    for (size_t i = 0; prefix && i < here.size(); ++i) {
      prefix = here[i] == e.New[i] || here[i] == 0;
    }
    if (prefix) {
      *state = len == c.LenAfter && std::equal(here.begin(), here.end(), e.New.begin())
                   ? mp4WriteState::kDone
                   : mp4WriteState::kPartial;
      return Error();
    }
  }
  uint8_t h[16];
  size_t got = 0;
  err = f.ReadAt(h, sizeof h, e.Off, &got);
  if (!err.ok()) return err;
  const uint64_t box = BoxSizeOf(h, got, static_cast<uint64_t>(len - e.Off));
  if (got >= 8 && std::memcmp(h + 4, "moov", 4) == 0 && box != 0 &&
      box <= static_cast<uint64_t>(len - e.Off) && box <= static_cast<uint64_t>(kMp4MaxMoovBytes)) {
    Bytes moov(box);
    err = f.ReadAt(moov.data(), moov.size(), e.Off, &got);
    if (!err.ok()) return err;
    MediaTables here;
    if (got == moov.size() && MoovTables(moov, &here) && here == journal) {
      *state = mp4WriteState::kPartial;
      return Error();
    }
    *why = "the index there is not whole, or its chunk offsets or sample sizes differ from the "
           "journal's";
    return Error();
  }
  *why = "what is there is neither a whole index nor the journal's bytes";
  return Error();
}

// Completes an earlier build's journal with that build's own sequence (cut
// at the offset, then write), so that a replay stopped anywhere leaves a
// state its rule accepts again.
Error ReplayV1(File* f, const mp4Edit& e) {
  Error err = Step(mp4Step::kCommitTruncate);
  if (err.ok()) err = f->Truncate(e.Off);
  if (!err.ok()) return Errorf("截断到 %d 失败: %w", e.Off, err);
  err = Step(mp4Step::kCommitWrite);
  if (err.ok()) err = f->WriteAt(e.New.data(), e.New.size(), e.Off);
  if (!err.ok()) return Errorf("写新 moov 失败: %w", err);
  err = Step(mp4Step::kCommitSync);
  if (err.ok()) err = f->Sync();
  if (!err.ok()) return Errorf("fsync 失败: %w", err);
  return Error();
}

// ---- writing ----

// The recording open in f must be the file that was read, as it was read,
// and its name must still lead to it.
Error CheckUnchanged(const File& f, const mp4Target& target) {
  FileInfo now, named;
  Error err = f.Info(&now);
  if (!err.ok()) return err;
  if (!SameFileUnchanged(now, target.Seen)) return Error::New(kMp4ChangedText);
  err = Stat(target.Path, &named);
  if (!err.ok() || !SameFile(now, named)) return Error::New(kMp4ChangedText);
  return Error();
}

// The recording must still hold every old byte of the change, whatever its
// time stamps say: some file systems keep time in whole seconds or not at
// all for writes in place.
Error CheckHoldsOld(const File& f, const mp4Change& c) {
  int64_t len = 0;
  Error err = f.Size(&len);
  if (!err.ok()) return err;
  if (len != c.LenBefore) return Error::New(kMp4ChangedText);
  for (const mp4Edit& e : c.Edits) {
    bool holds = false;
    err = mp4HoldsBytes(f, e.Off, e.Old, &holds);
    if (!err.ok()) return err;
    if (!holds) return Error::New(kMp4ChangedText);
  }
  return Error();
}

// Checked before anything is written, so that a full card refuses with
// the figures rather than with a journal or a growth that did not fit.
Error CheckRoom(const File& f, const mp4Change& c) {
  SpaceInfo space;
  if (!f.Space(&space).ok()) return Error();
  const int64_t need = mp4RoomNeeded(c, space);
  if (space.available >= need) return Error();
  return Errorf(
      "too little free space to change this recording in place (%s bytes needed, %s free) - "
      "nothing was written; use --copy --out FOLDER to write the result to another drive",
      mp4Comma(need), mp4Comma(space.available));
}

// A program still writing the recording (a copy from the card still
// running, a recorder over USB) would have what it appends overwritten, or
// would write over the new index.  Asked before this run opens the
// recording for writing, which the question would count too; where the
// platform cannot tell, the identity checks are the guard.
Error RefuseWriters(const std::string& path) {
  bool writing = false;
  HasWriter(path, &writing);
  return writing ? Error::New(kMp4WriterText) : Error();
}

// Opens the recording for the commit and, where the platform allows, makes
// whoever opens it from now on wait until the commit is done (*held).  That
// needs the commit's descriptor to be the only one of the file: the run's
// own (target.Hold), which carries the lock against a second run, is closed
// and the lock taken again on the new one.  A reader that keeps the file
// open leaves it unheld: it changes nothing, and a writer was ruled out
// just before.
Error OpenForCommit(const mp4Target& target, mp4Operation op, File* f, bool* held) {
  *held = false;
  Error err = RefuseWriters(target.Path);
  if (!err.ok()) return err;
  err = Step(mp4Step::kCommitOpen);
  if (err.ok()) err = OpenReadWrite(target.Path, f);
  if (!err.ok()) return Errorf("打开原文件失败: %w", err);
  bool others = false;
  *held = f->HoldOpeners(&others).ok();
  if (!others || target.Hold == nullptr || !target.Hold->is_open()) return Error();
  target.Hold->Close();
  *held = f->HoldOpeners(&others).ok();
  bool busy = false;
  int holder = -1;
  f->TryLock(&busy, static_cast<int>(op), &holder);
  return busy ? LockedByAnotherRun(holder) : Error();
}

// A commit ends at the length the change leaves.  Any other length is
// another program's writing where nothing held it off (a file system
// without leases, a reader keeping the hold away, a wait that ran out):
// the recording is no longer what was verified.
Error CheckLengthAfter(const File& f, const mp4Change& c) {
  int64_t len = 0;
  if (!f.Size(&len).ok() || len == c.LenAfter) return Error();
  return Error::New(kMp4WrittenMeanwhileText);
}

Error CreateSidecar(const std::string& path, uint32_t perm, File* f, std::string* sidecar) {
  *sidecar = mp4SidecarPath(path);
  Error err = Step(mp4Step::kSidecarCreate);
  if (err.ok() && NameTooLong(*sidecar)) err = Error::FromErrno("open", *sidecar, ENAMETOOLONG);
  if (err.ok()) err = CreateExclusive(*sidecar, perm, f);
  if (NameTooLong(err)) {
    *sidecar = mp4SidecarShortPath(path);
    err = CreateExclusive(*sidecar, perm, f);
  }
  return err;
}

std::string Summary(const mp4Change& c) {
  int64_t n = 0;
  for (const mp4Edit& e : c.Edits) n += static_cast<int64_t>(e.New.size());
  return Format("moovOff=%d, %s B", c.Edits.back().Off, mp4Comma(n));
}

// One journal found beside the recording: compared with it and completed,
// dropped or left alone.
void RecoverOne(const std::string& path, const std::string& sidecar, const FileInfo* held,
                mp4Recovery* r) {
  mp4Journal journal;
  SidecarKind kind;
  Error err = ReadSidecar(sidecar, &journal, &kind);
  switch (kind) {
    case SidecarKind::kUnreadable:
      // Unreadable is not incomplete: the journal may be the only copy of
      // the index of a recording cut short mid-commit, so it stays.
      r->Err = Errorf("the journal could not be read: %w", err);
      return;
    case SidecarKind::kForeign:
      r->Err = err;
      return;
    case SidecarKind::kDamaged: {
      // It never became durable, so the commit, which waits for that, never
      // began.
      Error rm = RemoveOnce(sidecar);
      if (!rm.ok()) {
        r->Err = Errorf("sidecar 损坏且删除失败: %v / %w", err, rm);
        return;
      }
      r->Discarded = true;
      r->Message = Format("sidecar 损坏(%v)，判定为上次崩在落盘之前，原文件未被改动，已丢弃", err);
      return;
    }
    case SidecarKind::kValid:
      break;
  }

  const mp4Change& change = journal.Change;
  r->Op = change.Op;
  MediaTables tables;
  if (journal.Version == 1 && !JournalTables(change.Edits[0].New, &tables)) {
    r->Err = NotOurs(sidecar, Error::New("it holds no index"));
    return;
  }
  err = RefuseWriters(path);
  if (!err.ok()) {
    r->Err = err;
    return;
  }
  File f;
  err = Step(mp4Step::kCommitOpen);
  if (err.ok()) err = OpenReadWrite(path, &f);
  if (!err.ok()) {
    r->Err = Errorf("重放 sidecar 失败: %w", Errorf("打开原文件失败: %w", err));
    return;
  }
  FileInfo now;
  err = f.Info(&now);
  if (err.ok() && held != nullptr && !SameFile(now, *held)) err = Error::New(kMp4ChangedText);
  mp4WriteState state = mp4WriteState::kOther;
  std::string why;
  if (err.ok()) {
    err = journal.Version == 1 ? V1StateOf(f, change, tables, &state, &why)
                               : mp4StateOf(f, change, &state, &why);
  }
  if (!err.ok()) {
    r->Err = err;
    return;
  }
  switch (state) {
    case mp4WriteState::kOther:
      r->Err = NotThisRecording(sidecar, why);
      return;
    case mp4WriteState::kUntouched:
      err = RemoveOnce(sidecar);
      if (!err.ok()) {
        r->Err = Errorf("the journal of a write that never began could not be removed: %w", err);
        return;
      }
      r->Discarded = true;
      r->Message = Format(
          "found an interrupted write (%s) that had not touched the recording yet; its journal "
          "was removed",
          Summary(change));
      return;
    case mp4WriteState::kPartial: {
      bool touched = false;
      err = journal.Version == 1 ? ReplayV1(&f, change.Edits[0])
                                 : mp4ApplyChange(&f, change, &touched, ApplyStep);
      if (!err.ok()) {
        r->Err = Errorf("重放 sidecar 失败: %w", err);
        return;
      }
      r->Message = Format("发现上次未完成的写(%s)，已重放补完", Summary(change));
      break;
    }
    case mp4WriteState::kDone:
      r->Message = Format("found a write (%s) that had been completed; its journal was removed",
                          Summary(change));
      break;
  }
  // The write is complete either way; the journal could describe nothing
  // else now.
  const Error meanwhile = CheckLengthAfter(f, change);
  f.Close();
  r->Replayed = true;
  err = RemoveOnce(sidecar);
  if (!err.ok()) {
    r->Message.clear();
    r->Err = Errorf("重放成功但删除 sidecar 失败: %w", err);
    return;
  }
  mp4SyncDir(Dir(path));
  if (!meanwhile.ok()) {
    r->Message.clear();
    r->Err = meanwhile;
  }
}

}  // namespace

int64_t mp4RoomNeeded(const mp4Change& c, const SpaceInfo& space) {
  int64_t old_bytes = 0, written = 0;
  for (const mp4Edit& e : c.Edits) {
    old_bytes += static_cast<int64_t>(e.Old.size());
    written += static_cast<int64_t>(e.New.size());
  }
  const int64_t journal = kJournalHeadRoom + old_bytes + written;
  if (!space.overwrites_in_place) return journal + written + written / 4 + kRoomMargin;
  const int64_t unit = std::max<int64_t>(space.unit, 1);
  auto units = [unit](int64_t n) { return (n + unit - 1) / unit * unit; };
  return units(journal) + std::max<int64_t>(units(c.LenAfter) - units(c.LenBefore), 0);
}

Error mp4HoldRecording(const std::string& path, mp4Operation op, mp4Held* held) {
  held->Path = path;
  Error err = OpenRead(path, &held->Recording);
  if (!err.ok()) return err;
  err = RealPath(path, &held->Real);
  if (!err.ok()) return err;
  FileInfo opened, real;
  err = held->Recording.Info(&opened);
  if (err.ok()) err = Stat(held->Real, &real);
  if (!err.ok()) return err;
  if (!SameFile(opened, real)) return Error::New(kMp4ChangedText);
  bool busy = false;
  int holder = -1;
  err = held->Recording.TryLock(&busy, static_cast<int>(op), &holder);
  // A file system without locks still gets the identity checks.
  return busy ? LockedByAnotherRun(holder) : Error();
}

std::string mp4SidecarPath(const std::string& path) { return path + kJournalSuffix; }

std::string mp4SidecarShortPath(const std::string& path) {
  return ShortSibling(path, kJournalSuffix);
}

std::vector<std::string> mp4OrphanJournals(const std::vector<std::string>& names) {
  std::set<std::string> owned;
  for (const std::string& name : names) owned.insert(ShortName(name, kJournalSuffix));
  std::vector<std::string> orphans;
  for (const std::string& name : names) {
    if (IsShortJournalName(name) && owned.count(name) == 0) orphans.push_back(name);
  }
  return orphans;
}

bool mp4JournalPending(const std::string& path, mp4Operation* op) {
  std::string real;
  if (!RealPath(path, &real).ok()) return false;
  for (const std::string& sidecar : {mp4SidecarPath(real), mp4SidecarShortPath(real)}) {
    FileInfo info;
    if (NameTooLong(sidecar) || !Lstat(sidecar, &info).ok()) continue;
    if (op != nullptr) *op = JournalOperation(sidecar);
    return true;
  }
  return false;
}

Error mp4WriteSidecar(const std::string& path, const mp4Change& change, uint32_t perm,
                      std::string* sidecar) {
  Bytes header;
  const std::vector<std::span<const uint8_t>> pieces = mp4JournalPieces(change, &header);
  File f;
  Error err = CreateSidecar(path, perm, &f, sidecar);
  // Nothing of ours at the name: whatever is there stays.
  if (!err.ok()) return Errorf("建 sidecar 失败: %w", err);
  err = Step(mp4Step::kSidecarWrite);
  for (size_t i = 0; err.ok() && i < pieces.size(); ++i) {
    err = f.Write(pieces[i].data(), pieces[i].size());
  }
  if (!err.ok()) {
    f.Close();
    return DropJournal(*sidecar, Errorf("写 sidecar 失败: %w", err));
  }
  err = Step(mp4Step::kSidecarSync);
  if (err.ok()) err = f.Sync();
  if (!err.ok()) {
    f.Close();
    return DropJournal(*sidecar, Errorf("sidecar fsync 失败: %w", err));
  }
  err = Step(mp4Step::kSidecarClose);
  Error close_err = f.Close();
  if (err.ok()) err = close_err;
  if (!err.ok()) return DropJournal(*sidecar, Errorf("关闭 sidecar 失败: %w", err));
  // Without a durable name the journal may vanish in a power loss while the
  // recording is half rewritten.
  err = Step(mp4Step::kSidecarSyncDir);
  if (err.ok()) err = SyncDir(Dir(*sidecar));
  if (!err.ok()) return DropJournal(*sidecar, Errorf("flushing the journal's folder failed: %w", err));
  return Error();
}

Error mp4ReadSidecar(const std::string& sidecar, mp4Journal* journal) {
  SidecarKind kind;
  return ReadSidecar(sidecar, journal, &kind);
}

void mp4SyncDir(const std::string& dir) { SyncDir(dir); }

Error mp4WriteChange(const mp4Target& target, const mp4Change& change) {
  Error err = mp4CheckChange(change);
  if (!err.ok()) return err;
  // The descriptor that will write is opened, and checked to hold what was
  // read, before anything is journaled.
  File f;
  bool held = false;
  err = OpenForCommit(target, change.Op, &f, &held);
  if (err.ok()) err = CheckUnchanged(f, target);
  if (err.ok()) err = CheckHoldsOld(f, change);
  if (err.ok()) err = CheckRoom(f, change);
  if (!err.ok()) return err;
  mp4Change journaled = change;
  if (change.Media.Len > 0) {
    bool whole = false;
    err = mp4FingerprintOf(f, change.Media.Off, change.Media.Len, &journaled.Media, &whole);
    if (!err.ok()) return err;
    if (!whole) return Error::New(kMp4ChangedText);
  }

  // The journal holds the index of the recording: no one who may not read
  // the recording may read it.
  std::string sidecar;
  err = mp4WriteSidecar(target.Path, journaled, (target.Seen.perm & 0644) | 0600, &sidecar);
  if (!err.ok()) return err;
  // Journaling took time in which someone else may have written.
  err = CheckUnchanged(f, target);
  if (err.ok()) err = Step(mp4Step::kCommitReread);
  if (err.ok()) err = CheckHoldsOld(f, change);
  // Whoever opened the recording for writing meanwhile is waiting for this
  // run, or got in when the wait ran out: their writing comes first.
  if (err.ok() && held && f.HoldBroken()) err = Error::New(kMp4WriterText);
  if (!err.ok()) return DropJournal(sidecar, err);

  bool touched = false;
  err = mp4ApplyChange(&f, change, &touched, ApplyStep);
  if (!err.ok() && !touched) return DropJournal(sidecar, err);
  if (!err.ok()) return Errorf("%w（已保留 %s，重跑本工具会自动补完）", err, sidecar);
  // Done, but over what another program wrote meanwhile, if it did; the
  // journal could describe nothing else now.
  err = CheckLengthAfter(f, change);
  // Closing lets go of the hold: whoever waited to open the recording gets
  // in now.
  f.Close();
  // A journal that survives is found done by the next run and removed.
  RetryRemoveSidecar(sidecar);
  mp4SyncDir(Dir(target.Path));
  return err;
}

Error mp4WriteInPlace(const mp4Target& target, int64_t moovOff,
                      const std::vector<std::span<const uint8_t>>& seen, const Bytes& payload) {
  Bytes old;
  size_t n = 0;
  for (std::span<const uint8_t> piece : seen) n += piece.size();
  old.reserve(n);
  for (std::span<const uint8_t> piece : seen) old.insert(old.end(), piece.begin(), piece.end());
  // A recording that grew or shrank since it was read fails the write's
  // comparisons; a program still writing it is named first.
  return mp4WriteChange(target, mp4TailChange(moovOff, old, payload));
}

mp4Recovery mp4RecoverSidecar(const std::string& path, const FileInfo* held) {
  mp4Recovery r;
  for (const std::string& sidecar : {mp4SidecarPath(path), mp4SidecarShortPath(path)}) {
    FileInfo info;
    // A name too long to exist cannot hold a journal.
    if (NameTooLong(sidecar)) continue;
    Error err = Lstat(sidecar, &info);
    if (err.IsNotExist() || NameTooLong(err)) continue;
    if (!err.ok()) {
      r.Err = err;
      return r;
    }
    r.Found = true;
    RecoverOne(path, sidecar, held, &r);
    if (!r.Err.ok()) return r;
  }
  return r;
}

Error mp4RetryIO(const std::function<Error()>& op) {
  constexpr int kAttempts = 8;
  int wait_ms = 20;
  for (int attempt = 1;; ++attempt) {
    Error err = op();
    if (err.ok() || attempt == kAttempts) return err;
    Sleep(wait_ms);
    if (wait_ms < 800) wait_ms *= 2;
  }
}

Error mp4RetryRemove(const std::string& path) {
  return mp4RetryIO([&] {
    Error err = Remove(path);
    return err.IsNotExist() ? Error() : err;
  });
}

Error mp4RetryRename(const std::string& from, const std::string& to) {
  return mp4RetryIO([&] { return Rename(from, to); });
}

Error mp4StillTarget(const mp4Target& target) {
  FileInfo now;
  Error err = Stat(target.Path, &now);
  if (!err.ok() || !SameFileUnchanged(now, target.Seen)) return Error::New(kMp4ChangedText);
  return Error();
}

mp4CopyProducer mp4WriteCopyStreaming(const mp4Target& src, int64_t moovOff,
                                      const Bytes& payload, const ProgressFunc& progress) {
  std::vector<mp4CopyPiece> pieces(2);
  pieces[0].Copy = moovOff;
  pieces[1].Literal = payload;
  return mp4WriteCopyPieces(src, std::move(pieces), progress);
}

namespace {

// Reads n bytes of f and drops them.
Error SkipBytes(File* f, int64_t n) {
  uint8_t buf[64];
  while (n > 0) {
    size_t got = 0;
    Error err = f->Read(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)), &got);
    if (!err.ok()) return err;
    if (got == 0) return Error::New("unexpected EOF");
    n -= static_cast<int64_t>(got);
  }
  return Error();
}

}  // namespace

mp4CopyProducer mp4WriteCopyPieces(const mp4Target& src, std::vector<mp4CopyPiece> pieces,
                                   const ProgressFunc& progress) {
  return [src, pieces = std::move(pieces), progress](Writer& sink) -> Error {
    File f;
    Error err = OpenRead(src.Path, &f);
    if (!err.ok()) return err;
    err = CheckUnchanged(f, src);
    if (!err.ok()) return err;
    f.AdviseSequential();
    int64_t total = 0;
    for (const mp4CopyPiece& p : pieces) total += p.Copy + static_cast<int64_t>(p.Literal.size());
    // In steps, so that progress can be told between them.
    int64_t done = 0;
    if (progress) progress(0, total);
    for (const mp4CopyPiece& p : pieces) {
      err = SkipBytes(&f, p.Skip);
      if (!err.ok()) return Errorf("skipping %d bytes of the source failed: %w", p.Skip, err);
      for (int64_t copied = 0; copied < p.Copy;) {
        int64_t step = 0;
        err = CopyN(&f, &sink, std::min(p.Copy - copied, kCopyProgressStep), &step);
        copied += step;
        done += step;
        if (!err.ok()) {
          return Errorf("拷贝前 %d 字节时失败(已拷 %d): %w", p.Copy, copied, err);
        }
        if (progress) progress(done, total);
      }
      err = sink.Write(p.Literal.data(), p.Literal.size());
      if (!err.ok()) return err;
      done += static_cast<int64_t>(p.Literal.size());
    }
    // Bytes written into the source while it was copied would be missing.
    return CheckUnchanged(f, src);
  };
}

Error mp4RemoveCopyLeftover(const std::string& dst) {
  Error err = Remove(CopyTmpPath(dst));
  return err.IsNotExist() ? Error() : err;
}

Error mp4WriteCopyFunc(const std::string& dst, const mp4CopyProducer& produce, uint32_t perm,
                       const std::function<Error()>& still_valid,
                       const std::function<void()>& on_written) {
  const std::string tmp = CopyTmpPath(dst);
  // A leftover of an interrupted run, or a link someone put there, is
  // removed, never written through.
  Error err = mp4RemoveCopyLeftover(dst);
  if (!err.ok()) return err;
  File f;
  auto fail = [&](const Error& e) {
    f.Close();
    mp4RetryRemove(tmp);
    mp4SyncDir(Dir(tmp));
    DisarmInterruptCleanup();
    return e;
  };
  {
    // An interrupt between the creation and the arming would leave the
    // temporary file behind.
    InterruptHold hold;
    err = CreateExclusive(tmp, perm, &f);
    if (!err.ok()) return err;
    err = Step(mp4Step::kCopyArm);
    if (!err.ok()) return fail(err);
    ArmInterruptCleanup(tmp);
  }
  BufferedWriter sink(&f, kCopyBufferSize);
  err = produce(sink);
  if (err.ok()) err = sink.Flush();
  if (err.ok()) err = Step(mp4Step::kCopySync);
  if (err.ok()) err = f.Sync();
  if (!err.ok()) return fail(err);
  err = Step(mp4Step::kCopyClose);
  Error close_err = f.Close();
  if (err.ok()) err = close_err;
  if (!err.ok()) return fail(err);
  err = Step(mp4Step::kCopyRename);
  if (err.ok() && still_valid) err = still_valid();
  if (!err.ok()) return fail(err);
  // Renamed, the copy is complete: an interrupt from then on must neither
  // remove a file nor end the run before the copy is reported.
  err = mp4RetryIO([&] {
    InterruptHold hold;
    Error e = Rename(tmp, dst);
    if (e.ok()) CompleteInterruptCleanup();
    return e;
  });
  if (!err.ok()) return fail(err);
  if (Step(mp4Step::kCopySyncDir).ok()) mp4SyncDir(Dir(dst));
  if (on_written) on_written();
  DisarmInterruptCleanup();
  return Error();
}

}  // namespace tavrel
