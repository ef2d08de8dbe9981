// The option parser on arbitrary argument lists (the input split at zero
// bytes), with the options of both commands defined.  Parsing must consume
// a prefix of the arguments and leave the rest untouched, call the usage
// hook exactly when it fails, and read numbers and booleans consistently.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_util.h"
#include "platform/console.h"

namespace tavrel {
namespace {

std::vector<std::string> SplitArgs(std::span<const uint8_t> in) {
  std::vector<std::string> args(1);
  for (uint8_t c : in) {
    if (c == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(c));
    }
  }
  return args;
}

bool IsSuffix(const std::vector<std::string>& rest, const std::vector<std::string>& args) {
  if (rest.size() > args.size()) return false;
  return std::equal(rest.begin(), rest.end(), args.end() - static_cast<ptrdiff_t>(rest.size()));
}

void CheckNumber(const std::string& text) {
  uint64_t v = 0;
  if (!ParseUint64(text, &v).ok()) return;
  // Decimal without a leading zero is the one spelling that round-trips.
  bool plain = !text.empty() && text[0] != '0' &&
               text.find_first_not_of("0123456789") == std::string::npos;
  if (plain && std::to_string(v) != text) fuzz::Fail("decimal number misread: " + text);
  uint64_t again = 0;
  if (!ParseUint64(std::to_string(v), &again).ok() || again != v) {
    fuzz::Fail("decimal text of a parsed number does not parse back");
  }
}

void Run(std::span<const uint8_t> in) {
  const std::vector<std::string> args = SplitArgs(in);
  int usage_calls = 0;
  bool flags[9] = {};
  uint32_t timescale = 240000;
  FlagSet set([&usage_calls] { usage_calls++; });
  const char* names[] = {"r", "n", "copy", "conservative", "device-safe",
                         "full", "force", "sha256", "json"};
  for (int i = 0; i < 9; i++) set.Bool(names[i], &flags[i]);
  set.Uint32("video-timescale", &timescale);
  Error err;
  {
    ConsoleCapture quiet;
    err = set.Parse(args);
    // A request for help shows the usage alone; every other failure says why.
    bool help = !err.ok() && err.message() == kHelpRequested;
    if ((err.ok() || help) != quiet.err.empty()) {
      fuzz::Fail("an error is printed exactly on failure");
    }
  }
  if (err.ok()) {
    if (usage_calls != 0) fuzz::Fail("usage shown on success");
    if (!IsSuffix(set.Args(), args)) fuzz::Fail("the paths are not what followed the options");
    const size_t consumed = args.size() - set.Args().size();
    if (!set.Args().empty()) {
      const std::string& first = set.Args().front();
      bool stops = first.size() < 2 || first[0] != '-' ||
                   (consumed > 0 && args[consumed - 1] == "--");
      if (!stops) fuzz::Fail("parsing stopped at an option: " + first);
    }
  } else if (usage_calls != 1) {
    fuzz::Fail("usage not shown once on failure");
  }
  for (const std::string& a : args) {
    CheckNumber(a);
    bool b = false;
    (void)ParseBool(a, &b);
  }
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
