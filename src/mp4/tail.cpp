#include "mp4/tail.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.h"
#include "mp4/box_head.h"

namespace tavrel {

mp4Track* mp4File::Track(std::string_view kind) {
  return const_cast<mp4Track*>(std::as_const(*this).Track(kind));
}

const mp4Track* mp4File::Track(std::string_view kind) const {
  for (const mp4Track& t : Tracks) {
    if (t.Kind() == kind) return &t;
  }
  return nullptr;
}

bool mp4File::MvhdTimescaleDuration(uint32_t* timescale, uint64_t* duration) const {
  *timescale = 0;
  *duration = 0;
  const mp4Atom* mvhd = Find(static_cast<const mp4Atom*>(Moov), "mvhd");
  if (mvhd == nullptr || mvhd->Payload.size() < 4) return false;
  const uint8_t* b = mvhd->Payload.data();
  const size_t n = mvhd->Payload.size();
  if (b[0] == 0) {
    if (n < 20) return false;
    *timescale = GetU32(b + 12);
    *duration = GetU32(b + 16);
  } else {
    if (n < 32) return false;
    *timescale = GetU32(b + 20);
    *duration = GetU64(b + 24);
  }
  return true;
}

bool mp4File::MvhdCreationZero() const {
  const mp4Atom* mvhd = Find(static_cast<const mp4Atom*>(Moov), "mvhd");
  if (mvhd == nullptr || mvhd->Payload.size() < 12) return false;
  const uint8_t* b = mvhd->Payload.data();
  if (b[0] == 0) return GetU32(b + 4) == 0 && GetU32(b + 8) == 0;
  if (mvhd->Payload.size() < 20) return false;
  return GetU64(b + 4) == 0 && GetU64(b + 12) == 0;
}

Error mp4FinishParse(mp4File* file) {
  if (file->Moov == nullptr) return Error::New("找不到 moov 原子 —— 不是可识别的 MP4");
  file->Tracks.clear();
  mp4SampleBudget budget;
  budget.limit = kMp4MaxFileSamples;
  budget.file_bytes = static_cast<uint64_t>(std::max<int64_t>(file->FileSize, 0));
  for (mp4Atom* trak : file->Moov->FindAll("trak")) {
    mp4Track t;
    Error err = mp4NewTrackWithin(trak, budget, &t);
    if (!err.ok()) return err;
    // Frame rate, bitrate and the length of a tick all divide by it; no
    // report about such a file could be true.
    if (t.Kind() == "video" && t.Timescale == 0) return Error::New("视频轨 timescale 为 0");
    budget.used += t.Sizes.size();
    file->Tracks.push_back(std::move(t));
  }
  if (file->Tracks.empty()) return Error::New("moov 里没有任何 trak");
  return Error();
}

namespace {

// A damaged index is noted rather than refused, so that a report can call
// it damaged instead of unreadable.
// The tables are read for where the samples lie once every track has
// decoded; a failed decoding is damage when the tables disagree.
Error FinishNotingDamage(mp4File* file) {
  if (file->Moov != nullptr) file->Damage = mp4CheckIndex(*file->Moov).message();
  Error err = mp4FinishParse(file);
  if (!err.ok() && file->Damage.empty() && file->Moov != nullptr) {
    file->Damage = mp4CheckTimedSamples(*file->Moov).message();
  }
  if (!err.ok() && !file->Damage.empty()) return Error();
  if (err.ok() && file->Damage.empty()) {
    file->Damage = mp4CheckSamples(file->Tracks, file->Media,
                                   static_cast<uint64_t>(std::max<int64_t>(file->MoovOff, 0)))
                       .message();
  }
  return err;
}

// Top-level boxes walked in the region behind the head before giving up:
// far more than any real file has, few enough to bound a crafted one.
constexpr int kMaxRegionBoxes = 1 << 16;

// n bytes at off into buf; bytes beyond the end of the file read as zeros,
// as when a file is shortened after its size was taken.
Error ReadZeroFilled(const File& f, int64_t off, uint64_t n, uint8_t* buf) {
  size_t got = 0;
  Error err = f.ReadAt(buf, n, off, &got);
  if (!err.ok()) return Errorf("读 moov 失败: %w", err);
  std::fill(buf + got, buf + n, 0);
  return Error();
}

Error ReadZeroFilled(const File& f, int64_t off, uint64_t n, Bytes* out) {
  out->resize(n);
  return ReadZeroFilled(f, off, n, out->data());
}

Error ReadHeadAt(const File& f, uint64_t pos, uint64_t end, mp4BoxHead* h, bool* ok) {
  Bytes hdr;
  Error err = ReadZeroFilled(f, static_cast<int64_t>(pos), std::min<uint64_t>(16, end - pos), &hdr);
  if (!err.ok()) return err;
  *ok = mp4ReadBoxHead(hdr.data(), hdr.size(), pos, end, h);
  return Error();
}

mp4AtomPtr TypeOnlyLeaf(const std::string& typ) {
  auto a = std::make_unique<mp4Atom>();
  a->Typ = typ;
  return a;
}

int64_t SaturatedEnd(uint64_t off, uint64_t size) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(size > kMax - off ? kMax : off + size);
}

void NoteMdat(mp4File* file, const mp4BoxHead& h, uint64_t off) {
  if (h.typ != "mdat") return;
  file->Media.push_back({off + h.header, off + h.size});
  if (file->MdatOff < 0) {
    file->MdatOff = static_cast<int64_t>(off);
    file->MdatEnd = SaturatedEnd(off, h.size);
  }
}

// The first 64 bytes: the file-type box and the header of what follows.
// Sets *region to where the tail region starts.
Error WalkHead(const File& f, mp4File* file, uint64_t* region) {
  uint64_t file_size = static_cast<uint64_t>(file->FileSize);
  uint64_t head_len = std::min<uint64_t>(file_size, 64);
  Bytes head(head_len);
  size_t got = 0;
  Error err = f.ReadAt(head.data(), head_len, 0, &got);
  if (err.ok() && got < head_len) err = Error::New("unexpected EOF");
  if (!err.ok()) return Errorf("读文件头失败: %w", err);
  uint64_t pos = 0;
  while (pos + 8 <= head_len) {
    uint32_t size32 = GetU32(&head[pos]);
    std::string typ(reinterpret_cast<const char*>(&head[pos + 4]), 4);
    uint64_t size = size32, header = 8;
    if (size32 == 1) {
      if (pos + 16 > head_len) return Error::New("文件头不足以读 64 位 size");
      size = GetU64(&head[pos + 8]);
      header = 16;
    } else if (size32 == 0) {
      size = file_size - pos;
    }
    if (size < header) return Errorf("原子 %q size=%d 非法", typ, size);
    if (typ == "moov") {
      file->MoovOff = static_cast<int64_t>(pos);
      *region = pos;
      return Error();
    }
    uint64_t end = static_cast<uint64_t>(SaturatedEnd(pos, size));
    if (end <= file_size) NoteMdat(file, {typ, size, header}, pos);
    auto leaf = TypeOnlyLeaf(typ);
    if (end <= head_len) leaf->Payload = mp4Clone(std::span(head).subspan(pos + header, end - pos - header));
    file->Top.push_back(std::move(leaf));
    pos = end;
    if (end >= file_size) break;
  }
  if (pos >= file_size) return Error::New("走完顶层原子也没找到 moov");
  *region = pos;
  return Error();
}

// Boxes after the moov.  A short run of bytes is read whole (it is what a
// writer puts back behind a new moov); a long one is media data, of which
// only the box headers are walked.
Error ReadAfterMoov(const File& f, uint64_t moov_end, uint64_t* budget, mp4File* file) {
  uint64_t end = static_cast<uint64_t>(file->FileSize);
  uint64_t len = end - moov_end;
  file->TailLen = static_cast<int64_t>(len);
  if (len <= static_cast<uint64_t>(kMp4MaxTailBytes)) {
    Bytes tail;
    Error err = ReadZeroFilled(f, static_cast<int64_t>(moov_end), len, &tail);
    if (!err.ok()) return err;
    mp4BoxHead h;
    for (uint64_t pos = 0; mp4ReadBoxHead(tail.data() + pos, len - pos, pos, len, &h); pos += h.size) {
      NoteMdat(file, h, moov_end + pos);
    }
    auto shared = std::make_shared<const Bytes>(std::move(tail));
    SharedBytes view(shared, shared->data(), shared->size());
    for (mp4AtomPtr& a : mp4ParseWithBudget(view, 0, len, budget)) file->Top.push_back(std::move(a));
    file->Tail = std::move(shared);
    return Error();
  }
  file->TailComplete = false;
  uint64_t pos = moov_end;
  for (int n = 0; n < kMaxRegionBoxes; n++) {
    mp4BoxHead h;
    bool ok = false;
    Error err = ReadHeadAt(f, pos, end, &h, &ok);
    if (!err.ok()) return err;
    if (!ok) break;
    NoteMdat(file, h, pos);
    file->Top.push_back(TypeOnlyLeaf(h.typ));
    pos += h.size;
  }
  return Error();
}

// The tail region from its start to the end of the file: boxes before the
// moov (read whole while they are small), the moov in full, then the rest.
Error ReadRegion(const File& f, uint64_t start, mp4File* file) {
  uint64_t end = static_cast<uint64_t>(file->FileSize);
  uint64_t pos = start;
  uint64_t side_bytes = kMp4MaxTailBytes;
  // The boxes around the moov share one budget of boxes, the moov has its own.
  uint64_t side_boxes = kMp4MaxBoxes;
  for (int n = 0; n < kMaxRegionBoxes; n++) {
    mp4BoxHead h;
    bool ok = false;
    Error err = ReadHeadAt(f, pos, end, &h, &ok);
    if (!err.ok()) return err;
    if (!ok) break;
    NoteMdat(file, h, pos);
    bool is_moov = h.typ == "moov";
    if (is_moov && h.size > static_cast<uint64_t>(kMp4MaxMoovBytes)) {
      return Errorf("moov 大小 %d 字节，超过上限 %d", h.size, kMp4MaxMoovBytes);
    }
    mp4AtomPtr atom;
    if (is_moov || (h.size <= side_bytes && side_boxes > 0)) {
      if (!is_moov) side_bytes -= h.size;
      uint64_t moov_boxes = kMp4MaxBoxes;
      // The box is read whole, once, into a buffer that its atoms view.
      uint8_t* dst = nullptr;
      SharedBytes box = SharedBytes::ForOverwrite(h.size, &dst);
      if (dst == nullptr) return Errorf("moov 大小 %d 字节，内存不足", h.size);
      err = ReadZeroFilled(f, static_cast<int64_t>(pos), h.size, dst);
      if (!err.ok()) return err;
      mp4AtomList parsed = mp4ParseWithBudget(box, 0, h.size, is_moov ? &moov_boxes : &side_boxes);
      // Empty only when the file changed under us since its header was read.
      atom = parsed.empty() ? TypeOnlyLeaf(h.typ) : std::move(parsed.front());
      if (is_moov) file->MoovBytes = box;
    } else {
      atom = TypeOnlyLeaf(h.typ);
    }
    file->Top.push_back(std::move(atom));
    if (is_moov) {
      file->Moov = file->Top.back().get();
      file->MoovOff = static_cast<int64_t>(pos);
      return ReadAfterMoov(f, pos + h.size, &side_boxes, file);
    }
    pos += h.size;
  }
  return Error();
}

}  // namespace

Error mp4OpenTail(const std::string& path, mp4File* file) {
  File f;
  Error err = OpenRead(path, &f);
  if (!err.ok()) {
    *file = mp4File();
    file->Path = path;
    return err;
  }
  return mp4OpenTailFile(f, path, file);
}

Error mp4OpenTailFile(const File& f, const std::string& path, mp4File* file) {
  *file = mp4File();
  file->Path = path;
  Error err = f.Size(&file->FileSize);
  if (!err.ok()) return err;
  uint64_t region = 0;
  err = WalkHead(f, file, &region);
  if (err.ok()) err = ReadRegion(f, region, file);
  if (err.ok()) err = FinishNotingDamage(file);
  return err;
}

Error mp4RebuildFromMoov(const mp4File& source, const Bytes& moov_bytes, mp4File* file) {
  return mp4RebuildFromMoov(source, SharedBytes(moov_bytes), file);
}

Error mp4RebuildFromMoov(const mp4File& source, const SharedBytes& moov_bytes, mp4File* file) {
  *file = mp4File();
  file->Path = source.Path;
  file->MoovOff = source.MoovOff;
  file->Tail = source.Tail;
  file->TailComplete = source.TailComplete;
  file->TailLen = source.TailComplete ? static_cast<int64_t>(source.Tail->size()) : source.TailLen;
  file->MdatOff = source.MdatOff;
  file->MdatEnd = source.MdatEnd;
  file->Media = source.Media;
  file->FileSize = source.MoovOff + static_cast<int64_t>(moov_bytes.size()) + file->TailLen;
  file->Top = mp4ParseShared(moov_bytes, 0, moov_bytes.size());
  for (const mp4AtomPtr& a : file->Top) {
    if (a->Typ == "moov") {
      file->Moov = a.get();
      break;
    }
  }
  return FinishNotingDamage(file);
}

}  // namespace tavrel
