#pragma once

// Release signatures: ECDSA P-256 over the SHA-256 of a document's exact
// bytes, in the DER form that `openssl dgst -sha256 -sign` writes.

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace signature {

// An uncompressed point: 0x04, then X and Y in 32 big-endian bytes each.
using PublicKey = std::array<unsigned char, 65>;
// r, then s, in 32 big-endian bytes each: the form BCrypt verifies.
using RawSignature = std::array<unsigned char, 64>;

// Reads a DER SEQUENCE of the two INTEGERs r and s. Refuses every other form:
// long or indefinite lengths, negative or padded integers, integers wider than
// 32 bytes, trailing bytes.
Error derToRaw(std::string_view der, RawSignature& out);

// Empty when `der` holds a valid signature of `body` by one of `keys`;
// otherwise why not.
Error verify(std::string_view body, std::string_view der, std::span<const PublicKey> keys);

}  // namespace signature

// The ECDSA P-256 keys that release manifests must be signed with; any one of
// them may sign. Empty in an unsigned launcher, which asks for no signature.
// Defined in a source file that the build generates from the PEM file given
// as LAUNCHER_RELEASE_PUBLIC_KEY, compiled apart from the rest.
const std::vector<signature::PublicKey>& releaseKeys();
