// tavrel-writer FILE READY (--append | --hold)
//
// Another program still writing a recording, for the tests: opens FILE for
// writing as a copy from the card or a recorder does (on Windows sharing
// reading only), creates READY once it has, then appends 4 KiB of 'w'
// every few milliseconds (--append) or only keeps it open (--hold), until
// it is ended, or for a minute at most.

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/fs.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  const std::string mode = argc == 4 ? argv[3] : "";
  if (mode != "--append" && mode != "--hold") {
    std::fprintf(stderr, "usage: tavrel-writer FILE READY (--append | --hold)\n");
    return 2;
  }
  File f, ready;
  Error err = OpenWriteOnly(argv[1], &f);
  if (err.ok()) err = CreateTrunc(argv[2], &ready);
  if (err.ok()) err = ready.Close();
  if (!err.ok()) {
    std::fprintf(stderr, "tavrel-writer: %s\n", err.message().c_str());
    return 1;
  }
  const Bytes chunk(4096, 'w');
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    int64_t size = 0;
    if (mode == "--append" &&
        (!f.Size(&size).ok() || !f.WriteAt(chunk.data(), chunk.size(), size).ok())) {
      return 1;
    }
    SleepMs(5);
  }
  return 0;
}
