// Helpers shared by the fuzz targets: a private scratch folder for the
// targets that read their input from a file, and the report of a broken
// property.

#ifndef TAVREL_TESTS_FUZZ_UTIL_H_
#define TAVREL_TESTS_FUZZ_UTIL_H_

#include <cstdint>
#include <span>
#include <string>

namespace tavrel::fuzz {

// A path named name inside a folder private to this process, in memory where
// the system offers a memory file system; the folder goes away at exit.
std::string ScratchPath(const std::string& name);

// Replaces the file's content with data; aborts when it cannot.
void WriteScratch(const std::string& path, std::span<const uint8_t> data);

// A property of the code under test does not hold: prints what and aborts,
// which the fuzzer reports as a finding with the input that caused it.
[[noreturn]] void Fail(const std::string& what);

}  // namespace tavrel::fuzz

#endif  // TAVREL_TESTS_FUZZ_UTIL_H_
