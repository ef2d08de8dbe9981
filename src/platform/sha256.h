// SHA-256 (FIPS 180-4) over a buffer or a stream, from the platform's own
// cryptography: CNG (BCrypt) on Windows, OpenSSL's EVP interface elsewhere,
// and a plain implementation in the browser, which has none to call.  All
// three live in platform/ (sha256_win.cpp, sha256.cpp, sha256_web.cpp).

#ifndef TAVREL_PLATFORM_SHA256_H_
#define TAVREL_PLATFORM_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  Digest Final();

 private:
  void* ctx_;  // EVP_MD_CTX, the CNG handles on Windows, the state in a browser
};

Digest Sha256Of(const void* data, size_t n);

// 64 lower-case hexadecimal characters, high nibble first.
std::string DigestHex(const Digest& d);

}  // namespace tavrel

#endif  // TAVREL_PLATFORM_SHA256_H_
