// Digests and signatures on the Windows platform side, through BCrypt: MD5,
// SHA-256 and the check of an ECDSA P-256 signature.

#include "platform/windows/internal.hpp"
// After windows.h, which it needs.
#include <bcrypt.h>

#include <array>
#include <cstring>
#include <memory>

namespace platform {

using namespace windows;

// ---------------------------------------------------------------------------
// Digests: MD5, SHA-256
// ---------------------------------------------------------------------------

namespace {

// BCrypt's functions, looked up once in the bcrypt.dll of the system folder
// (never one beside the program). Where any is missing, `complete` is false
// and no provider opens: every digest comes out as zeros and no signature
// verifies, so verification fails safe.
struct BcryptFunctions {
  SystemLibrary library{L"bcrypt.dll"};
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, CreateHash);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, DestroyHash);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, DestroyKey);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, FinishHash);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, HashData);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, ImportKeyPair);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, OpenAlgorithmProvider);
  LAUNCHER_SYSTEM_FUNCTION(BCrypt, VerifySignature);
  bool complete = library.code() == 0;
};

const BcryptFunctions& bcrypt() {
  static const BcryptFunctions functions;
  return functions;
}

// One provider per algorithm for the life of the process: opening it is the
// costly part. Null when the system refuses the algorithm.
BCRYPT_ALG_HANDLE openProvider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!bcrypt().complete) return nullptr;
  if (!BCRYPT_SUCCESS(bcrypt().OpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = openProvider(BCRYPT_MD5_ALGORITHM);
  return provider;
}

BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = openProvider(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

BCRYPT_ALG_HANDLE ecdsaP256Provider() {
  static const BCRYPT_ALG_HANDLE provider = openProvider(BCRYPT_ECDSA_P256_ALGORITHM);
  return provider;
}

// Should the system refuse the algorithm, the hash stays null and the digest
// comes out as zeros, which no archive's checksum matches: verification
// fails safe.
class BcryptDigest {
 public:
  explicit BcryptDigest(BCRYPT_ALG_HANDLE (*provider)()) : provider_(provider) { start(); }
  ~BcryptDigest() { stop(); }
  BcryptDigest(const BcryptDigest&) = delete;
  BcryptDigest& operator=(const BcryptDigest&) = delete;

  void update(const void* data, std::size_t n) {
    if (hash_ == nullptr) return;
    // BCrypt takes a non-const pointer but does not write through it.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (n > 0) {
      const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
      bcrypt().HashData(hash_, bytes, piece, 0);
      bytes += piece;
      n -= piece;
    }
  }

  // BCrypt hashes are spent by finishing; a fresh one makes the object ready
  // for the next digest.
  template <std::size_t N>
  std::array<unsigned char, N> finish() {
    std::array<unsigned char, N> digest{};
    if (hash_ != nullptr &&
        !BCRYPT_SUCCESS(bcrypt().FinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
      digest.fill(0);
    }
    stop();
    start();
    return digest;
  }

 private:
  void start() {
    if (const BCRYPT_ALG_HANDLE provider = provider_()) {
      if (!BCRYPT_SUCCESS(bcrypt().CreateHash(provider, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
    }
  }
  void stop() {
    if (hash_ != nullptr) bcrypt().DestroyHash(hash_);
    hash_ = nullptr;
  }

  BCRYPT_ALG_HANDLE (*provider_)();
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

struct Md5::Impl : BcryptDigest {
  Impl() : BcryptDigest(md5Provider) {}
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;
void Md5::update(const void* data, std::size_t n) { impl_->update(data, n); }
std::array<unsigned char, 16> Md5::finish() { return impl_->finish<16>(); }

struct Sha256::Impl : BcryptDigest {
  Impl() : BcryptDigest(sha256Provider) {}
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
void Sha256::update(const void* data, std::size_t n) { impl_->update(data, n); }
std::array<unsigned char, 32> Sha256::finish() { return impl_->finish<32>(); }

// ---------------------------------------------------------------------------
// ECDSA P-256
// ---------------------------------------------------------------------------

bool verifyP256(const std::array<unsigned char, 65>& publicKey, const std::array<unsigned char, 32>& digest,
                const std::array<unsigned char, 64>& signature) {
  const BCRYPT_ALG_HANDLE provider = ecdsaP256Provider();
  if (provider == nullptr || publicKey[0] != 0x04) return false;

  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::array<unsigned char, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::copy(publicKey.begin() + 1, publicKey.end(), blob.begin() + sizeof header);

  BCRYPT_KEY_HANDLE key = nullptr;
  if (!BCRYPT_SUCCESS(bcrypt().ImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                            static_cast<ULONG>(blob.size()), 0))) {
    return false;
  }
  // BCrypt takes non-const pointers but does not write through them.
  const NTSTATUS status = bcrypt().VerifySignature(
      key, nullptr, const_cast<unsigned char*>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<unsigned char*>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  bcrypt().DestroyKey(key);
  return BCRYPT_SUCCESS(status);
}

}  // namespace platform
