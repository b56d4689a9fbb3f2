// Digests and signatures on POSIX, through OpenSSL: MD5, SHA-256 and ECDSA
// P-256.

#include "platform/platform.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Digests: MD5, SHA-256
// ---------------------------------------------------------------------------

namespace {

// Wraps one OpenSSL digest context that is initialised once and then reused: update feeds bytes,
// and finish yields the digest and re-initialises, so update and finish may alternate any number
// of times. Copying is deleted because two copies would free the same context.
class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : md_(md), context_(EVP_MD_CTX_new()) {
    // Only an exhausted heap makes these fail, and nothing useful can follow.
    if (context_ == nullptr || EVP_DigestInit_ex(context_, md_, nullptr) != 1) std::abort();
  }
  ~EvpDigest() { EVP_MD_CTX_free(context_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void update(const void* data, std::size_t n) {
    // An empty update changes nothing, so it returns without calling OpenSSL.
    if (n == 0) return;
    if (EVP_DigestUpdate(context_, data, n) != 1) std::abort();
  }

  template <std::size_t N>
  std::array<unsigned char, N> finish() {
    std::array<unsigned char, N> digest{};
    unsigned int length = 0;
    // N must equal the algorithm's output length (16 for MD5, 32 for SHA-256); a mismatch aborts
    // rather than return a partly filled array.
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) std::abort();
    // Start over, so the object can digest another input.
    if (EVP_DigestInit_ex(context_, md_, nullptr) != 1) std::abort();
    return digest;
  }

 private:
  // Kept so that finish can re-initialise the context with the same algorithm.
  const EVP_MD* md_;
  EVP_MD_CTX* context_;
};

}  // namespace

// Md5 and Sha256 differ only in the algorithm passed here and the N their finish asks for.
struct Md5::Impl : EvpDigest {
  Impl() : EvpDigest(EVP_md5()) {}
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;
void Md5::update(const void* data, std::size_t n) { impl_->update(data, n); }
std::array<unsigned char, 16> Md5::finish() { return impl_->finish<16>(); }

struct Sha256::Impl : EvpDigest {
  Impl() : EvpDigest(EVP_sha256()) {}
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
void Sha256::update(const void* data, std::size_t n) { impl_->update(data, n); }
std::array<unsigned char, 32> Sha256::finish() { return impl_->finish<32>(); }

// ---------------------------------------------------------------------------
// ECDSA P-256
// ---------------------------------------------------------------------------

namespace {

// The DER SubjectPublicKeyInfo of a P-256 key is this header and the point.
constexpr unsigned char kP256KeyInfoHeader[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// A single deleter for each OpenSSL type used below, with the overload chosen by pointer type, so
// OpenSslPtr<T> frees each object with its matching function.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

}  // namespace

// The 65-byte key is appended to a fixed DER header to form the SubjectPublicKeyInfo that
// d2i_PUBKEY parses. The 64-byte signature is r followed by s, 32 big-endian bytes each. Any parse
// or OpenSSL failure returns false, just as a wrong signature does.
bool verifyP256(const std::array<unsigned char, 65>& publicKey, const std::array<unsigned char, 32>& digest,
                const std::array<unsigned char, 64>& signature) {
  std::vector<unsigned char> keyInfo(std::begin(kP256KeyInfoHeader), std::end(kP256KeyInfoHeader));
  keyInfo.insert(keyInfo.end(), publicKey.begin(), publicKey.end());
  // d2i_PUBKEY advances the pointer it is given, so it gets this copy, and keyInfo still owns the
  // bytes.
  const unsigned char* cursor = keyInfo.data();
  OpenSslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(keyInfo.size())));
  if (!key) return false;

  // OpenSSL verifies DER: r and s go back into it.
  OpenSslPtr<ECDSA_SIG> parts(ECDSA_SIG_new());
  if (!parts) return false;
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes r and s only when it succeeds. On any failure here they are still ours,
  // and BN_free accepts a null one.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(parts.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(parts.get(), &der);
  // Frees the buffer that i2d_ECDSA_SIG allocated, on every return path below.
  OpenSslPtr<unsigned char> derOwner(der);
  if (derLength <= 0) return false;

  OpenSslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Only 1 means a valid signature; 0 for a mismatch and a negative value for an error both give
  // false.
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), digest.data(), digest.size()) == 1;
}

}  // namespace platform
