#include "mp4_atomic.h"

#include <cstring>
#include <utility>

#include "mp4_atom.h"
#include "sha256.h"
#include "text.h"

namespace tavrel {

mp4TestSeams mp4Seams;

namespace {

constexpr uint8_t kMagic[8] = {'T', 'A', 'V', 'R', 'E', 'L', 0x00, 0x01};
constexpr size_t kHeaderSize = 56;
constexpr size_t kCopyBufferSize = 1 << 20;
// A payload is a repaired index (read at up to kMp4MaxMoovBytes; a repair
// adds at most a few bytes per sample) and the few bytes kept after it:
// twice the largest index is beyond any journal this tool writes.
constexpr int64_t kMaxSidecarSize = int64_t{kHeaderSize} + 2 * kMp4MaxMoovBytes;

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

// *damaged tells a sidecar that fails validation (its write never completed)
// from one that could not be read (it may be perfectly good).
Error ReadSidecar(const std::string& path, int64_t* moovOff, Bytes* payload,
                  bool* damaged) {
  *damaged = false;
  // Read whole only what this tool could have written; a bigger file of
  // that name is none of its journals, and is neither loaded nor discarded.
  FileInfo info;
  Error err = Stat(mp4SidecarPath(path), &info);
  if (!err.ok()) return err;
  if (info.size > kMaxSidecarSize) {
    return Errorf("sidecar 过大(%d 字节)，不是本工具写的", info.size);
  }
  Bytes data;
  err = ReadFile(mp4SidecarPath(path), &data);
  if (!err.ok()) return err;
  *damaged = true;
  if (data.size() < kHeaderSize) return Error::New("sidecar 截断(头部不完整)");
  if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
    return Error::New("sidecar 魔数不符");
  }
  uint64_t declared = GetU64(data.data() + 16);
  uint64_t actual = data.size() - kHeaderSize;
  if (declared != actual) {
    return Errorf("sidecar 截断(声明 %d 字节，实有 %d)", declared, actual);
  }
  Digest digest = Sha256Of(data.data() + kHeaderSize, actual);
  if (std::memcmp(digest.data(), data.data() + 24, digest.size()) != 0) {
    return Error::New("sidecar 校验和不符");
  }
  *damaged = false;
  *moovOff = static_cast<int64_t>(GetU64(data.data() + 8));
  // Hand the buffer over rather than copy it: a journal is as large as an
  // index.
  data.erase(data.begin(), data.begin() + kHeaderSize);
  *payload = std::move(data);
  return Error();
}

}  // namespace

std::string mp4SidecarPath(const std::string& path) { return path + ".moovfix"; }

Error mp4WriteSidecar(const std::string& path, int64_t moovOff, const Bytes& payload) {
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
  if (err.ok()) err = CreateTrunc(sidecar, &f);
  if (!err.ok()) return Errorf("建 sidecar 失败: %w", err);
  err = Step(mp4Step::kSidecarWrite);
  if (err.ok()) err = f.Write(image.data(), image.size());
  if (err.ok()) err = f.Write(payload.data(), payload.size());
  if (!err.ok()) {
    f.Close();
    return Errorf("写 sidecar 失败: %w", err);
  }
  err = Step(mp4Step::kSidecarSync);
  if (err.ok()) err = f.Sync();
  if (!err.ok()) {
    f.Close();
    return Errorf("sidecar fsync 失败: %w", err);
  }
  err = Step(mp4Step::kSidecarClose);
  Error close_err = f.Close();
  if (err.ok()) err = close_err;
  if (!err.ok()) return Errorf("关闭 sidecar 失败: %w", err);
  mp4SyncDir(Dir(sidecar));
  return Error();
}

Error mp4ReadSidecar(const std::string& path, int64_t* moovOff, Bytes* payload) {
  bool damaged;
  return ReadSidecar(path, moovOff, payload, &damaged);
}

void mp4SyncDir(const std::string& dir) { SyncDir(dir); }

Error mp4CommitMoov(const std::string& path, int64_t moovOff, const Bytes& payload) {
  File f;
  Error err = Step(mp4Step::kCommitOpen);
  if (err.ok()) err = OpenWriteOnly(path, &f);
  if (!err.ok()) return Errorf("打开原文件失败: %w", err);
  // From here until the sync the recording has no index; the sidecar is
  // what makes that window recoverable.
  err = Step(mp4Step::kCommitTruncate);
  if (err.ok()) err = f.Truncate(moovOff);
  if (!err.ok()) return Errorf("截断到 %d 失败: %w", moovOff, err);
  // Two writes, so that tests can stop the process between them.
  size_t half = payload.size() / 2;
  err = Step(mp4Step::kCommitWrite);
  if (err.ok()) err = f.WriteAt(payload.data(), half, moovOff);
  if (err.ok()) err = Step(mp4Step::kCommitWriteRest);
  if (err.ok()) {
    err = f.WriteAt(payload.data() + half, payload.size() - half,
                    moovOff + static_cast<int64_t>(half));
  }
  if (!err.ok()) return Errorf("写新 moov 失败: %w", err);
  err = Step(mp4Step::kCommitSync);
  if (err.ok()) err = f.Sync();
  if (!err.ok()) return Errorf("fsync 失败: %w", err);
  f.Close();
  return Error();
}

Error mp4WriteInPlace(const std::string& path, int64_t moovOff, const Bytes& payload) {
  Error err = mp4WriteSidecar(path, moovOff, payload);
  if (!err.ok()) return err;
  std::string sidecar = mp4SidecarPath(path);
  err = mp4CommitMoov(path, moovOff, payload);
  if (!err.ok()) return Errorf("%w（已保留 %s，重跑本工具会自动补完）", err, sidecar);
  // A sidecar that survives is replayed by the next run: same bytes again.
  mp4RetryIO([&] {
    Error e = RemoveSidecar(sidecar);
    return e.IsNotExist() ? Error() : e;
  });
  mp4SyncDir(Dir(path));
  return Error();
}

mp4Recovery mp4RecoverSidecar(const std::string& path) {
  mp4Recovery r;
  std::string sidecar = mp4SidecarPath(path);
  FileInfo info;
  Error err = Stat(sidecar, &info);
  if (!err.ok()) {
    if (!err.IsNotExist()) r.Err = err;
    return r;
  }
  r.Found = true;

  int64_t moovOff = 0;
  Bytes payload;
  bool damaged;
  err = ReadSidecar(path, &moovOff, &payload, &damaged);
  if (!err.ok() && !damaged) {
    // Unreadable is not incomplete: the journal may be the only copy of the
    // index of a recording cut short mid-commit, so it stays.
    r.Err = Errorf("读 sidecar 失败: %w", err);
    return r;
  }
  if (!err.ok()) {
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

  // An interrupted commit always leaves at least moovOff bytes.  Anything
  // shorter is not the recording this journal was made for, and replaying
  // would pad it with zeros and write an index over its end.
  FileInfo rec;
  if (Stat(path, &rec).ok() && (moovOff < 0 || moovOff > rec.size)) {
    r.Err = Errorf("sidecar 的 moovOff=%d 不在原文件范围内(文件长 %s B)，未重放，已保留 %s",
                   moovOff, mp4Comma(rec.size), sidecar);
    return r;
  }

  err = mp4CommitMoov(path, moovOff, payload);
  if (!err.ok()) {
    r.Err = Errorf("重放 sidecar 失败: %w", err);
    return r;
  }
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

mp4CopyProducer mp4WriteCopyStreaming(const std::string& src, int64_t moovOff,
                                      const Bytes& payload) {
  return [src, moovOff, payload](Writer& sink) -> Error {
    File f;
    Error err = OpenRead(src, &f);
    if (!err.ok()) return err;
    f.AdviseSequential();
    int64_t copied = 0;
    err = CopyN(&f, &sink, moovOff, &copied);
    if (!err.ok()) {
      return Errorf("拷贝前 %d 字节时失败(已拷 %d): %w", moovOff, copied, err);
    }
    return sink.Write(payload.data(), payload.size());
  };
}

Error mp4WriteCopyFunc(const std::string& dst, const mp4CopyProducer& produce) {
  std::string tmp = dst + ".tmp";
  File f;
  Error err = CreateTrunc(tmp, &f);
  if (!err.ok()) return err;
  BufferedWriter sink(&f, kCopyBufferSize);
  err = produce(sink);
  if (err.ok()) err = sink.Flush();
  if (err.ok()) err = Step(mp4Step::kCopySync);
  if (err.ok()) err = f.Sync();
  if (!err.ok()) {
    f.Close();
    Remove(tmp);
    mp4SyncDir(Dir(tmp));
    return err;
  }
  err = Step(mp4Step::kCopyClose);
  Error close_err = f.Close();
  if (err.ok()) err = close_err;
  if (!err.ok()) {
    mp4RetryRemove(tmp);
    mp4SyncDir(Dir(tmp));
    return err;
  }
  err = mp4RetryRename(tmp, dst);
  if (!err.ok()) {
    mp4RetryRemove(tmp);
    mp4SyncDir(Dir(tmp));
    return err;
  }
  mp4SyncDir(Dir(dst));
  return Error();
}

}  // namespace tavrel
