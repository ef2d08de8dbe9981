// SHA-256 from Windows' own CNG, so that the Windows build needs no
// cryptography library of its own.

#ifdef _WIN32

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "platform/sha256.h"

namespace tavrel {

namespace {

struct CngHash {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

Sha256::Sha256() : ctx_(new CngHash) {
  CngHash* h = static_cast<CngHash*>(ctx_);
  if (!Succeeded(BCryptOpenAlgorithmProvider(&h->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !Succeeded(BCryptCreateHash(h->alg, &h->hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();  // the system's provider is missing: nothing sensible to do
  }
}

Sha256::~Sha256() {
  CngHash* h = static_cast<CngHash*>(ctx_);
  if (h->hash != nullptr) BCryptDestroyHash(h->hash);
  if (h->alg != nullptr) BCryptCloseAlgorithmProvider(h->alg, 0);
  delete h;
}

void Sha256::Update(const void* data, size_t n) {
  CngHash* h = static_cast<CngHash*>(ctx_);
  // CNG takes 32-bit lengths.
  const UCHAR* p = static_cast<const UCHAR*>(data);
  while (n > 0) {
    ULONG part = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    if (!Succeeded(BCryptHashData(h->hash, const_cast<UCHAR*>(p), part, 0))) std::abort();
    p += part;
    n -= part;
  }
}

Digest Sha256::Final() {
  CngHash* h = static_cast<CngHash*>(ctx_);
  Digest d{};
  if (!Succeeded(BCryptFinishHash(h->hash, d.data(), static_cast<ULONG>(d.size()), 0))) {
    std::abort();
  }
  return d;
}

}  // namespace tavrel

#endif  // _WIN32
