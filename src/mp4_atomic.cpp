#include "mp4_atomic.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "interrupt.h"
#include "mp4_atom.h"
#include "sha256.h"
#include "text.h"

namespace tavrel {

mp4TestSeams mp4Seams;

const char kMp4ChangedText[] =
    "the recording changed while it was being optimized - nothing was written";

namespace {

constexpr uint8_t kMagic[8] = {'T', 'A', 'V', 'R', 'E', 'L', 0x00, 0x01};
constexpr size_t kHeaderSize = 56;
constexpr size_t kCopyBufferSize = 1 << 20;
// Small enough to report progress several times a second on a slow disk,
// large enough that the kernel's copy calls cost nothing measurable.
constexpr int64_t kCopyProgressStep = int64_t{16} << 20;
// A payload is a repaired index (read at up to kMp4MaxMoovBytes; a repair
// adds at most a few bytes per sample) and the few bytes kept after it:
// twice the largest index is beyond any journal this tool writes.
constexpr int64_t kMaxSidecarSize = int64_t{kHeaderSize} + 2 * kMp4MaxMoovBytes;
// A recording has a handful of top-level boxes; walking more than this to
// reach a journal's offset means the offset is not one of its boundaries.
constexpr int kMaxTopBoxes = 1 << 16;

Error Step(mp4Step step) { return mp4Seams.step ? mp4Seams.step(step) : Error(); }

void Sleep(int ms) {
  if (mp4Seams.sleep) {
    mp4Seams.sleep(ms);
  } else {
    SleepMs(ms);
  }
}

Error RemoveSidecar(const std::string& sidecar) {
  Error err = Step(mp4Step::kSidecarRemove);
  return err.ok() ? Remove(sidecar) : err;
}

Error RetryRemoveSidecar(const std::string& sidecar) {
  return mp4RetryIO([&] {
    Error e = RemoveSidecar(sidecar);
    return e.IsNotExist() ? Error() : e;
  });
}

// Removes a journal this run wrote but will not commit.  Leaving it would
// make the next run, even a preview, rewrite the recording from it.
Error DropJournal(const std::string& sidecar, const Error& err) {
  Error rm = RetryRemoveSidecar(sidecar);
  mp4SyncDir(Dir(sidecar));
  if (!rm.ok()) return Errorf("%w（sidecar %s 也未能删除: %v）", err, sidecar, rm);
  return err;
}

Error NotOurs(const std::string& sidecar, const std::string& why) {
  return Errorf("%s 不是本工具的 sidecar(%s)，它和原文件都未改动；请把它移走后重跑", sidecar, why);
}

// How a file at the sidecar's name was judged.
enum class SidecarKind {
  kValid,
  kDamaged,     // ours, but its write never completed
  kForeign,     // not ours: never deleted, never replayed
  kUnreadable,  // may be perfectly good
};

Error ReadSidecar(const std::string& path, int64_t* moovOff, Bytes* payload,
                  SidecarKind* kind) {
  const std::string sidecar = mp4SidecarPath(path);
  *kind = SidecarKind::kUnreadable;
  FileInfo named;
  Error err = Lstat(sidecar, &named);
  if (!err.ok()) return err;
  *kind = SidecarKind::kForeign;
  if (!named.is_regular) return NotOurs(sidecar, "不是普通文件");
  // Read whole only what this tool could have written.
  if (named.size > kMaxSidecarSize) {
    return NotOurs(sidecar, Format("过大，%d 字节", named.size));
  }
  *kind = SidecarKind::kUnreadable;
  File f;
  err = OpenRead(sidecar, &f);
  if (!err.ok()) return err;
  FileInfo opened;
  err = f.Info(&opened);
  if (!err.ok()) return err;
  if (!SameFile(named, opened)) {
    *kind = SidecarKind::kForeign;
    return NotOurs(sidecar, "读取时被换掉");
  }
  Bytes data(static_cast<size_t>(std::min(opened.size, kMaxSidecarSize)));
  size_t got = 0;
  err = f.ReadAt(data.data(), data.size(), 0, &got);
  if (!err.ok()) return err;
  data.resize(got);
  // A journal torn while its first bytes were written shows a prefix of the
  // magic (nothing at all included); any other start is someone else's file.
  if (!data.empty() &&
      std::memcmp(data.data(), kMagic, std::min(data.size(), sizeof kMagic)) != 0) {
    *kind = SidecarKind::kForeign;
    return NotOurs(sidecar, "sidecar 魔数不符");
  }
  *kind = SidecarKind::kDamaged;
  if (data.size() < kHeaderSize) return Error::New("sidecar 截断(头部不完整)");
  uint64_t declared = GetU64(data.data() + 16);
  uint64_t actual = data.size() - kHeaderSize;
  if (declared != actual) {
    return Errorf("sidecar 截断(声明 %d 字节，实有 %d)", declared, actual);
  }
  Digest digest = Sha256Of(data.data() + kHeaderSize, actual);
  if (std::memcmp(digest.data(), data.data() + 24, digest.size()) != 0) {
    return Error::New("sidecar 校验和不符");
  }
  *kind = SidecarKind::kValid;
  *moovOff = static_cast<int64_t>(GetU64(data.data() + 8));
  // Hand the buffer over rather than copy it: a journal is as large as an
  // index.
  data.erase(data.begin(), data.begin() + kHeaderSize);
  *payload = std::move(data);
  return Error();
}

// ---- does a journal belong to the recording? ----

// The tables that a repair never changes: where each track's chunks are and
// how large its samples are.  Two recordings share them only when they hold
// the same media.
using MediaTables = std::vector<std::pair<std::string, Bytes>>;

// Parses a moov box from bytes that must be exactly one consistent box
// (re-serializing it gives the same bytes); false for anything torn or
// mixed.
bool MoovTables(std::span<const uint8_t> box, MediaTables* tables) {
  mp4AtomList top = mp4ParseAtoms(box, 0, box.size());
  if (top.size() != 1 || top[0]->Typ != "moov") return false;
  Bytes again = top[0]->Serialize();
  if (again.size() != box.size() || !std::equal(again.begin(), again.end(), box.begin())) {
    return false;
  }
  tables->clear();
  for (const mp4Atom* trak : top[0]->FindAll("trak")) {
    const mp4Atom* stbl = trak->Find("mdia/minf/stbl");
    if (stbl == nullptr) return false;
    for (const char* type : {"stco", "co64", "stsz", "stz2"}) {
      if (const mp4Atom* t = stbl->Find(type)) tables->push_back({type, t->Payload.ToBytes()});
    }
  }
  return true;
}

// The size of the box whose header starts h (n bytes available), or 0.
uint64_t BoxSizeOf(const uint8_t* h, size_t n, uint64_t to_end) {
  if (n < 8) return 0;
  uint64_t size = GetU32(h);
  if (size == 1) return n >= 16 && GetU64(h + 8) >= 16 ? GetU64(h + 8) : 0;
  if (size == 0) return to_end;
  return size >= 8 ? size : 0;
}

// Walking the top-level boxes from the start of the file must land exactly
// on off: a journal offset inside the media data is someone else's.
Error CheckBoundary(const File& f, int64_t size, int64_t off) {
  int64_t pos = 0;
  for (int n = 0; n < kMaxTopBoxes && pos < off; ++n) {
    uint8_t h[16];
    size_t got = 0;
    Error err = f.ReadAt(h, sizeof h, pos, &got);
    if (!err.ok()) return err;
    uint64_t box = BoxSizeOf(h, got, static_cast<uint64_t>(size - pos));
    if (box == 0 || box > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - pos)) break;
    pos += static_cast<int64_t>(box);
  }
  if (pos == off) return Error();
  return Errorf("moovOff=%d 不在顶层 box 的边界上", off);
}

// What lies at the offset must be what an interrupted commit of this
// journal leaves: the end of the file (cut there), the recording's own moov
// describing the same media (not yet touched), the start of the journal's
// payload (partly written; the commit makes that header durable before it
// overwrites anything else of the old index) or zeros (a torn write).
Error CheckAtOffset(const File& f, int64_t size, int64_t off, const Bytes& payload,
                    const MediaTables& journal) {
  if (off == size) return Error();
  uint8_t h[16];
  size_t got = 0;
  Error err = f.ReadAt(h, sizeof h, off, &got);
  if (!err.ok()) return err;
  size_t n = std::min<size_t>({got, 8, payload.size()});
  bool journal_head = n > 0 && std::memcmp(h, payload.data(), n) == 0;
  bool zeros = n > 0 && std::all_of(h, h + n, [](uint8_t b) { return b == 0; });
  if (got >= 8 && std::memcmp(h + 4, "moov", 4) == 0) {
    uint64_t box = BoxSizeOf(h, got, static_cast<uint64_t>(size - off));
    if (box != 0 && box <= static_cast<uint64_t>(size - off) &&
        box <= static_cast<uint64_t>(kMp4MaxMoovBytes)) {
      Bytes moov(box);
      err = f.ReadAt(moov.data(), moov.size(), off, &got);
      if (!err.ok()) return err;
      MediaTables here;
      if (got == moov.size() && MoovTables(moov, &here)) {
        if (here == journal) return Error();
        return Error::New("那里的 moov 与 sidecar 的 chunk 偏移或样本大小不同");
      }
    }
  }
  if (journal_head || zeros) return Error();
  return Error::New("那里既不是 moov，也不是 sidecar 的内容");
}

Error CheckBelongs(const File& f, int64_t moovOff, const Bytes& payload,
                   const MediaTables& journal) {
  int64_t size = 0;
  Error err = f.Size(&size);
  if (!err.ok()) return err;
  if (moovOff < 0 || moovOff > size) {
    return Errorf("moovOff=%d 不在原文件范围内，文件长 %s B", moovOff, mp4Comma(size));
  }
  err = CheckBoundary(f, size, moovOff);
  if (err.ok()) err = CheckAtOffset(f, size, moovOff, payload, journal);
  return err;
}

// The tables of the journal's own moov; false when the payload does not
// begin with one, which this tool never writes.
bool JournalTables(const Bytes& payload, MediaTables* tables) {
  uint64_t box = BoxSizeOf(payload.data(), payload.size(), payload.size());
  if (payload.size() < 8 || std::memcmp(payload.data() + 4, "moov", 4) != 0 || box == 0 ||
      box > payload.size()) {
    return false;
  }
  return MoovTables(std::span<const uint8_t>(payload.data(), box), tables);
}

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

// Puts a recording back to its old length after the growth could not be
// written; its old index was not touched.
Error UndoGrowth(File* f, int64_t old_size, const Error& err, bool* touched) {
  *touched = !f->Truncate(old_size).ok() || !f->Sync().ok();
  return err;
}

}  // namespace

Error mp4HoldRecording(const std::string& path, mp4Held* held) {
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
  err = held->Recording.TryLock(&busy);
  // A file system without locks still gets the identity checks.
  if (busy) {
    return Error::New("another tavrel run is optimizing this recording - nothing was written");
  }
  return Error();
}

std::string mp4SidecarPath(const std::string& path) { return path + ".moovfix"; }

Error mp4WriteSidecar(const std::string& path, int64_t moovOff, const Bytes& payload,
                      uint32_t perm) {
  Digest digest = Sha256Of(payload.data(), payload.size());
  // The header, then the payload straight from the caller's buffer: a copy
  // of an index behind the header would double the memory an optimize needs.
  Bytes image;
  image.reserve(kHeaderSize);
  AppendBytes(&image, kMagic, sizeof kMagic);
  AppendU64(&image, static_cast<uint64_t>(moovOff));
  AppendU64(&image, payload.size());
  AppendBytes(&image, digest.data(), digest.size());

  std::string sidecar = mp4SidecarPath(path);
  File f;
  Error err = Step(mp4Step::kSidecarCreate);
  if (err.ok()) err = CreateExclusive(sidecar, perm, &f);
  // Nothing of ours at the name: whatever is there stays.
  if (!err.ok()) return Errorf("建 sidecar 失败: %w", err);
  err = Step(mp4Step::kSidecarWrite);
  if (err.ok()) err = f.Write(image.data(), image.size());
  if (err.ok()) err = f.Write(payload.data(), payload.size());
  if (!err.ok()) {
    f.Close();
    return DropJournal(sidecar, Errorf("写 sidecar 失败: %w", err));
  }
  err = Step(mp4Step::kSidecarSync);
  if (err.ok()) err = f.Sync();
  if (!err.ok()) {
    f.Close();
    return DropJournal(sidecar, Errorf("sidecar fsync 失败: %w", err));
  }
  err = Step(mp4Step::kSidecarClose);
  Error close_err = f.Close();
  if (err.ok()) err = close_err;
  if (!err.ok()) return DropJournal(sidecar, Errorf("关闭 sidecar 失败: %w", err));
  // Without a durable name the journal may vanish in a power loss while the
  // recording is half rewritten.
  err = Step(mp4Step::kSidecarSyncDir);
  if (err.ok()) err = SyncDir(Dir(sidecar));
  if (!err.ok()) return DropJournal(sidecar, Errorf("sidecar 目录 fsync 失败: %w", err));
  return Error();
}

Error mp4ReadSidecar(const std::string& path, int64_t* moovOff, Bytes* payload) {
  SidecarKind kind;
  return ReadSidecar(path, moovOff, payload, &kind);
}

void mp4SyncDir(const std::string& dir) { SyncDir(dir); }

Error mp4CommitMoov(File* f, int64_t moovOff, const Bytes& payload, bool* touched) {
  *touched = false;
  int64_t old_size = 0;
  Error err = f->Size(&old_size);
  if (!err.ok()) return Errorf("打开原文件失败: %w", err);
  const int64_t len = static_cast<int64_t>(payload.size());
  const int64_t end = moovOff + len;
  // Bytes of the payload that land on bytes the file already has.
  const int64_t overlap = std::clamp<int64_t>(old_size - moovOff, 0, len);

  // The room for a longer index is taken while the old one is intact: on a
  // full disk the recording keeps its readable index.
  if (end > old_size) {
    err = Step(mp4Step::kCommitReserve);
    if (err.ok()) err = f->Reserve(old_size, end - old_size);
    if (!err.ok()) return UndoGrowth(f, old_size, Errorf("预留空间失败: %w", err), touched);
    err = Step(mp4Step::kCommitGrow);
    if (err.ok()) err = f->WriteAt(payload.data() + overlap, len - overlap, moovOff + overlap);
    if (!err.ok()) return UndoGrowth(f, old_size, Errorf("写新 moov 失败: %w", err), touched);
  }

  // The new header goes first and is made durable, so that an old index
  // that is partly overwritten always starts with the journal's bytes.
  *touched = true;
  const int64_t head = std::min<int64_t>(8, overlap);
  const int64_t half = head + (overlap - head) / 2;
  err = Step(mp4Step::kCommitWrite);
  if (err.ok()) err = f->WriteAt(payload.data(), head, moovOff);
  if (err.ok()) err = f->Sync();
  if (err.ok()) err = f->WriteAt(payload.data() + head, half - head, moovOff + head);
  // Two writes, so that tests can stop the process between them.
  if (err.ok()) err = Step(mp4Step::kCommitWriteRest);
  if (err.ok()) err = f->WriteAt(payload.data() + half, overlap - half, moovOff + half);
  if (!err.ok()) return Errorf("写新 moov 失败: %w", err);
  err = Step(mp4Step::kCommitTruncate);
  if (err.ok()) err = f->Truncate(end);
  if (!err.ok()) return Errorf("截断到 %d 失败: %w", end, err);
  err = Step(mp4Step::kCommitSync);
  if (err.ok()) err = f->Sync();
  if (!err.ok()) return Errorf("fsync 失败: %w", err);
  return Error();
}

Error mp4WriteInPlace(const mp4Target& target, int64_t moovOff, const Bytes& payload) {
  // The descriptor that will write is opened, and checked to be the file
  // that was read, before anything is journaled.
  File f;
  Error err = Step(mp4Step::kCommitOpen);
  if (err.ok()) err = OpenReadWrite(target.Path, &f);
  if (!err.ok()) return Errorf("打开原文件失败: %w", err);
  err = CheckUnchanged(f, target);
  if (!err.ok()) return err;

  const std::string sidecar = mp4SidecarPath(target.Path);
  // The journal holds the index of the recording: no one who may not read
  // the recording may read it.
  err = mp4WriteSidecar(target.Path, moovOff, payload, (target.Seen.perm & 0644) | 0600);
  if (!err.ok()) return err;
  // Journaling took time in which a recorder may have gone on writing.
  err = CheckUnchanged(f, target);
  if (!err.ok()) return DropJournal(sidecar, err);

  bool touched = false;
  err = mp4CommitMoov(&f, moovOff, payload, &touched);
  if (!err.ok() && !touched) return DropJournal(sidecar, err);
  if (!err.ok()) return Errorf("%w（已保留 %s，重跑本工具会自动补完）", err, sidecar);
  f.Close();
  // A sidecar that survives is replayed by the next run: same bytes again.
  RetryRemoveSidecar(sidecar);
  mp4SyncDir(Dir(target.Path));
  return Error();
}

mp4Recovery mp4RecoverSidecar(const std::string& path, const FileInfo* held) {
  mp4Recovery r;
  const std::string sidecar = mp4SidecarPath(path);
  FileInfo info;
  Error err = Lstat(sidecar, &info);
  if (!err.ok()) {
    if (!err.IsNotExist()) r.Err = err;
    return r;
  }
  r.Found = true;

  int64_t moovOff = 0;
  Bytes payload;
  SidecarKind kind;
  err = ReadSidecar(path, &moovOff, &payload, &kind);
  switch (kind) {
    case SidecarKind::kUnreadable:
      // Unreadable is not incomplete: the journal may be the only copy of
      // the index of a recording cut short mid-commit, so it stays.
      r.Err = Errorf("读 sidecar 失败: %w", err);
      return r;
    case SidecarKind::kForeign:
      r.Err = err;
      return r;
    case SidecarKind::kDamaged: {
      // It never became durable, so the commit, which waits for that, never
      // began.
      Error rm = RemoveSidecar(sidecar);
      if (!rm.ok() && !rm.IsNotExist()) {
        r.Err = Errorf("sidecar 损坏且删除失败: %v / %w", err, rm);
        return r;
      }
      mp4SyncDir(Dir(sidecar));
      r.Discarded = true;
      r.Message = Format("sidecar 损坏(%v)，判定为上次崩在落盘之前，原文件未被改动，已丢弃", err);
      return r;
    }
    case SidecarKind::kValid:
      break;
  }

  MediaTables journal;
  if (!JournalTables(payload, &journal)) {
    r.Err = NotOurs(sidecar, "内容不是 moov");
    return r;
  }
  File f;
  err = Step(mp4Step::kCommitOpen);
  if (err.ok()) err = OpenReadWrite(path, &f);
  if (!err.ok()) {
    r.Err = Errorf("重放 sidecar 失败: %w", Errorf("打开原文件失败: %w", err));
    return r;
  }
  FileInfo now;
  err = f.Info(&now);
  if (err.ok() && held != nullptr && !SameFile(now, *held)) err = Error::New(kMp4ChangedText);
  if (!err.ok()) {
    r.Err = err;
    return r;
  }
  err = CheckBelongs(f, moovOff, payload, journal);
  if (!err.ok()) {
    r.Err = Errorf("sidecar %s 不属于这个文件(%v)，未重放，它和原文件都未改动；请把它移走后重跑",
                   sidecar, err);
    return r;
  }
  bool touched = false;
  err = mp4CommitMoov(&f, moovOff, payload, &touched);
  if (!err.ok()) {
    r.Err = Errorf("重放 sidecar 失败: %w", err);
    return r;
  }
  f.Close();
  r.Replayed = true;
  err = RemoveSidecar(sidecar);
  if (!err.ok() && !err.IsNotExist()) {
    r.Err = Errorf("重放成功但删除 sidecar 失败: %w", err);
    return r;
  }
  mp4SyncDir(Dir(path));
  r.Message = Format("发现上次未完成的写(moovOff=%d, %s B)，已重放补完", moovOff,
                     mp4Comma(static_cast<int64_t>(payload.size())));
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
  return [src, moovOff, payload, progress](Writer& sink) -> Error {
    File f;
    Error err = OpenRead(src.Path, &f);
    if (!err.ok()) return err;
    err = CheckUnchanged(f, src);
    if (!err.ok()) return err;
    f.AdviseSequential();
    // In steps, so that progress can be told between them.
    const int64_t total = moovOff + static_cast<int64_t>(payload.size());
    int64_t copied = 0;
    if (progress) progress(0, total);
    while (copied < moovOff) {
      int64_t step = 0;
      err = CopyN(&f, &sink, std::min(moovOff - copied, kCopyProgressStep), &step);
      copied += step;
      if (!err.ok()) {
        return Errorf("拷贝前 %d 字节时失败(已拷 %d): %w", moovOff, copied, err);
      }
      if (progress) progress(copied, total);
    }
    err = sink.Write(payload.data(), payload.size());
    if (!err.ok()) return err;
    // Bytes written into the source while it was copied would be missing.
    return CheckUnchanged(f, src);
  };
}

Error mp4RemoveCopyLeftover(const std::string& dst) {
  Error err = Remove(dst + ".tmp");
  return err.IsNotExist() ? Error() : err;
}

Error mp4WriteCopyFunc(const std::string& dst, const mp4CopyProducer& produce, uint32_t perm,
                       const std::function<Error()>& still_valid,
                       const std::function<void()>& on_written) {
  const std::string tmp = dst + ".tmp";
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
