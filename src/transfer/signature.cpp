// Checking a document against the release keys. The platform computes the
// digest and the curve arithmetic; the DER reading is here, the same on both.

#include "transfer/signature.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/platform.hpp"

namespace signature {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;

// Reads one INTEGER at `at` into the 32 bytes at `out`, right-aligned.
Error readInteger(std::string_view der, std::size_t& at, unsigned char* out) {
  if (der.size() - at < 2 || static_cast<unsigned char>(der[at]) != kInteger) {
    return Error("expected an INTEGER at byte " + std::to_string(at));
  }
  const std::size_t length = static_cast<unsigned char>(der[at + 1]);
  at += 2;
  if (length == 0 || length > der.size() - at) {
    return Error("INTEGER of length " + std::to_string(length) + " does not fit");
  }
  std::string_view value = der.substr(at, length);
  at += length;
  const auto first = static_cast<unsigned char>(value[0]);
  if ((first & 0x80) != 0) return Error("negative INTEGER");
  if (first == 0 && value.size() > 1) {
    // A leading zero byte is only there to keep the next one's high bit from
    // reading as a sign.
    if ((static_cast<unsigned char>(value[1]) & 0x80) == 0) return Error("INTEGER with a needless leading zero");
    value.remove_prefix(1);
  }
  if (value.size() > 32) return Error("INTEGER wider than 32 bytes");
  std::fill(out, out + 32, 0);
  std::copy(value.begin(), value.end(), out + (32 - value.size()));
  return {};
}

}  // namespace

Error derToRaw(std::string_view der, RawSignature& out) {
  Error error = [&]() -> Error {
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != kSequence) return Error("expected a SEQUENCE");
    const std::size_t length = static_cast<unsigned char>(der[1]);
    // Two INTEGERs of at most 33 bytes each need no long form.
    if (length >= 0x80) return Error("SEQUENCE length not in short form");
    if (length != der.size() - 2) {
      return Error("SEQUENCE of length " + std::to_string(length) + " in " + std::to_string(der.size()) + " bytes");
    }
    std::size_t at = 2;
    if (Error e = readInteger(der, at, out.data())) return e;
    if (Error e = readInteger(der, at, out.data() + 32)) return e;
    if (at != der.size()) return Error("bytes after the second INTEGER");
    return {};
  }();
  if (error) return Error("not a DER ECDSA signature: " + error.message());
  return {};
}

Error verify(std::string_view body, std::string_view der, std::span<const PublicKey> keys) {
  RawSignature raw{};
  if (Error error = derToRaw(der, raw)) return error;
  platform::Sha256 sha256;
  sha256.update(body.data(), body.size());
  const std::array<unsigned char, 32> digest = sha256.finish();
  for (const PublicKey& key : keys) {
    if (platform::verifyP256(key, digest, raw)) return {};
  }
  return Error("the signature is not valid for any release key");
}

}  // namespace signature
