/*
 * Turns the byte counts that running work reports into a single terminal line. Begin names the
 * file, Update limits the drawing by the clock and has ProgressLine build the text, and End blanks
 * it. They share drawn_columns_, the width now on screen, which decides how many blanks cover an
 * older line. Widths are counted in terminal columns rather than bytes.
 */
#include "cli/progress.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace tavrel {

namespace {

constexpr int64_t kFirstDrawMs = 500;
constexpr int64_t kRedrawMs = 100;
// Half the minimum, because subtracting INT64_MIN itself from a clock reading of zero or more
// would overflow.
constexpr int64_t kNever = INT64_MIN / 2;
constexpr int kMinNameColumns = 12;
constexpr std::string_view kSep = "  ";

// One character as the terminal will show it.
struct Glyph {
  std::string text;
  int width;
};

// A name can hold anything but "/": control characters would move the
// cursor and format characters reorder the line, so both show as "?", as
// they do in the report.
std::vector<Glyph> Glyphs(std::string_view name) {
  const std::string s = TerminalSafe(name);
  std::vector<Glyph> out;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = 0;
    const size_t n = static_cast<size_t>(DecodeUtf8(s, i, &cp));
    out.push_back(Glyph{s.substr(i, n), RuneWidth(cp)});
    i += n;
  }
  return out;
}

// The name in at most width columns: its start and its end (where the
// extension and the counter of a recording are) around "...".
std::string FitName(std::string_view name, int width) {
  std::vector<Glyph> glyphs = Glyphs(name);
  int total = 0;
  for (const Glyph& g : glyphs) total += g.width;
  std::string out;
  if (total <= width) {
    for (const Glyph& g : glyphs) out += g.text;
    return out;
  }
  // For a width of 20, 17 columns remain beside the dots: up to 9 for the start and 8 for the end.
  // A two-column character that does not fit is left out whole, so the result can be narrower than
  // asked. ProgressLine shortens a name only when it has at least kMinNameColumns for it.
  const int room = width - 3;
  const int tail_room = room / 2;
  int head = 0, tail = 0;
  size_t first = 0;
  while (first < glyphs.size() && head + glyphs[first].width <= room - tail_room) {
    head += glyphs[first++].width;
  }
  size_t last = glyphs.size();
  while (last > first && tail + glyphs[last - 1].width <= tail_room) {
    tail += glyphs[--last].width;
  }
  for (size_t i = 0; i < first; ++i) out += glyphs[i].text;
  out += "...";
  for (size_t i = last; i < glyphs.size(); ++i) out += glyphs[i].text;
  return out;
}

std::string Duration(double seconds) {
  int64_t s = static_cast<int64_t>(std::llround(seconds));
  // Minutes are padded only behind an hour: 65 seconds give "1:05", and 3725 give "2:05" here and
  // "1:02:05" below.
  std::string mmss = Format("%d:%s%d", s / 60 % 60, s % 60 < 10 ? "0" : "", s % 60);
  if (s < 3600) return mmss;
  return Format("%d:%s%s", s / 3600, s / 60 % 60 < 10 ? "0" : "", mmss);
}

}  // namespace

std::string ProgressBytes(int64_t n) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 1000) return Format("%d B", n);
  double v = static_cast<double>(n);
  // At least 1000 bytes get here, so the loop runs at least once and the index leaves -1. The
  // limit of 999.5 allows for rounding: 999950 bytes become "1.0 MB", not "1000 kB".
  int unit = -1;
  // Three figures at most: "99.9", "100" to "999", then the next unit.
  while (v >= 999.5 && unit < 5) {
    v /= 1000;
    ++unit;
  }
  return FormatFixed(v, v < 99.95 ? 1 : 0) + " " + kUnits[unit];
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (const Glyph& g : Glyphs(text)) width += g.width;
  return width;
}

std::string ProgressLine(const ProgressState& st, int width) {
  const int room = width - 1;
  // The total is raised to zero first because clamp needs its lower bound no greater than its
  // upper one. Work that reports more than its total shows as 100%.
  const int64_t total = std::max<int64_t>(st.total, 0);
  const int64_t done = std::clamp<int64_t>(st.done, 0, total);
  const double rate = st.seconds > 0 ? static_cast<double>(done) / st.seconds : 0;
  std::string amount = ProgressBytes(done) + " / " + ProgressBytes(total) + std::string(kSep) +
                       Format("%d%%", total > 0 ? done * 100 / total : 100);
  std::string speed = ProgressBytes(static_cast<int64_t>(rate)) + "/s";
  // Estimated from the average rate since the start: 2.8 GB left at 312 MB/s is 0:09.
  std::string left =
      (rate > 0 ? Duration(static_cast<double>(total - done) / rate) : "--:--") + " left";
  std::string files = st.count > 1 ? Format("file %d of %d", st.index, st.count) : "";

  // Least telling first: what goes when the terminal is narrow.
  std::vector<std::string*> optional = {&speed, &left, &files};
  auto rest = [&] {
    std::string r = amount;
    for (const std::string* p : {&speed, &left, &files}) {
      if (!p->empty()) r += std::string(kSep) + *p;
    }
    return r;
  };
  int name_room = room - DisplayWidth(rest()) - static_cast<int>(kSep.size());
  // With 60 columns, a 54-column rest leaves 3 for the name; dropping a speed of "312 MB/s" and
  // its separator raises that to 13, and the other parts stay. A short name does not spare them,
  // as the test is on the room and not on the name's own width.
  for (std::string* p : optional) {
    if (name_room >= kMinNameColumns) break;
    p->clear();
    name_room = room - DisplayWidth(rest()) - static_cast<int>(kSep.size());
  }
  // Once the optional parts are gone, a name shorter than the minimum may still fit whole.
  if (name_room < std::min(kMinNameColumns, DisplayWidth(st.name))) return "";
  return FitName(st.name, name_room) + std::string(kSep) + rest();
}

ProgressIo StderrProgressIo() {
  ProgressIo io;
  io.now_ms = [] {
    // A steady clock keeps the rate and the redraw intervals unaffected by changes to the system
    // time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  io.columns = StderrColumns;
  io.write = WriteStderr;
  io.showing = SetInterruptLineColumns;
  return io;
}

Progress::Progress(size_t file_count, bool enabled, ProgressIo io)
    : enabled_(enabled), io_(std::move(io)) {
  state_.count = file_count;
}

void Progress::Begin(const std::string& path, size_t index) {
  End();
  state_.name = Base(path);
  state_.index = index;
}

void Progress::Update(int64_t done, int64_t total) {
  if (!enabled_) return;
  const int64_t now = io_.now_ms();
  state_.done = done;
  state_.total = total;
  // The first call only starts the clock. With drawn_ms_ at kNever, the first drawing waits for
  // kFirstDrawMs alone.
  if (!started_) {
    started_ = true;
    start_ms_ = now;
    drawn_ms_ = kNever;
    return;
  }
  if (now - start_ms_ < kFirstDrawMs || now - drawn_ms_ < kRedrawMs) return;
  drawn_ms_ = now;
  state_.seconds = static_cast<double>(now - start_ms_) / 1000;
  // The width is asked for at each drawing, so a resized terminal is followed.
  std::string line = ProgressLine(state_, io_.columns());
  const int width = DisplayWidth(line);
  if (width == 0) {  // too narrow now
    End();
    // End cleared this; setting it again keeps the original start time, so the line can return
    // with a correct rate if the terminal widens.
    started_ = true;
    return;
  }
  // The blanks cover what is left of a longer line drawn before.
  io_.showing(std::max(width, drawn_columns_));
  std::string out = "\r";
  out += line;
  out.append(static_cast<size_t>(std::max(0, drawn_columns_ - width)), ' ');
  io_.write(out);
  // Lowered only after the write: until the blanks are out, the longer line may still be on screen
  // and an interrupt has to cover all of it.
  if (width < drawn_columns_) io_.showing(width);
  drawn_columns_ = width;
}

void Progress::End() {
  started_ = false;
  // Makes repeated calls harmless, which matters because Begin and the destructor also call End.
  if (drawn_columns_ == 0) return;
  // The two extra places become carriage returns: one goes to the line's start before the blanks,
  // the other brings the cursor back after them.
  std::string blank(static_cast<size_t>(drawn_columns_) + 2, ' ');
  blank.front() = blank.back() = '\r';
  io_.write(blank);
  drawn_columns_ = 0;
  io_.showing(0);
}

ProgressFunc Progress::Func() {
  if (!enabled_) return ProgressFunc();
  // The callback holds this object's address, so it must not be called after the Progress is gone.
  return [this](int64_t done, int64_t total) { Update(done, total); };
}

}  // namespace tavrel
