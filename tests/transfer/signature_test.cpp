// Release signatures: reading DER, and verification through the platform's
// SHA-256 and ECDSA P-256 (both targets run these).

#include "transfer/signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace {

// Turns hex text into bytes two digits at a time, so "0a1f" gives 0x0a and 0x1f; the loop's i + 1
// < size test drops a lone trailing digit rather than reading past the end.
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Writes each byte as two lowercase digits, high nibble first, so 0xAB becomes "ab", the case
// every expected string here uses.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// Every point in this file is 130 hex digits, 65 bytes: a leading 04 and 64 more; the EXPECT_EQ
// flags any string whose length differs from PublicKey's.
signature::PublicKey key(std::string_view pointHex) {
  signature::PublicKey out{};
  const std::string raw = bytes(pointHex);
  EXPECT_EQ(raw.size(), out.size());
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

// Made with `openssl ecparam -name prime256v1 -genkey` and `openssl dgst
// -sha256 -sign`: a signature of kBody by kKeyA, whose s is in the lower half.
const std::string kBody = "{\"version\":\"1.0\",\"file\":\"client-1.0.zip\"}\n";
const signature::PublicKey kKeyA = key(
    "0446374bcaf545ea7080768148b08664c0f301c4ca078a07b9516f3f1b70ce6e94"
    "edf412d58c79013d87897a34d3f4a95cfe873882b3c09140372d1ef83b9eea19");
const signature::PublicKey kKeyB = key(
    "04cc0f6b99942d8121b5fbe4f9082548915a895ff36c16af0f6d9f70439d7f35b4"
    "35bff5c3013281ab81082b3bfd0d14ec553fdc41542ae2f0be195f19441b9ea2");
// r begins 0x55 and s 0x24, both below 0x80, so DER writes each as a plain 32-byte integer with no
// sign-guarding zero.
const std::string kR = "55e07d35e1b7c0fbc2200cba6d74b3ad4fccbeadd36035221c517e61145a69e4";
const std::string kS = "240bd391085cc71703b7afca8699c71953412f2fa403ad8805232988f13aed16";
// 30 44 opens a sequence of 68 bytes: 2 + 32 for r's 02 20 header and value, and the same again
// for s.
const std::string kGood = bytes("30440220" + kR + "0220" + kS);

// The order of the P-256 group.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// n - s, big-endian, for the other of the two signatures that verify.
std::string highS() {
  // Subtracts from the least significant byte upward, carrying a borrow and adding 256 to a
  // negative difference; the last bytes give 0x51 - 0x16 = 0x3b with no borrow, and since s is
  // below n none is left at the top.
  const std::string n = bytes(kOrder);
  const std::string s = bytes(kS);
  std::string out(32, '\0');
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = static_cast<unsigned char>(n[i]) - static_cast<unsigned char>(s[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<char>(d + 256 * borrow);
  }
  return out;
}

// Toggles the lowest bit of one byte; in kGood, offset 10 lies inside r, which spans offsets 4 to
// 35, and the last offset is the final byte of s.
std::string flipBit(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

}  // namespace

TEST(SignatureDer, ReadsRAndSRightAligned) {
  struct Case {
    const char* what;
    std::string der;
    std::string raw;  // r || s as hex; empty: refused
  };
  // Thirty-one zero bytes in hex: a one-byte integer is right-aligned in its 32-byte half, so r =
  // 1 reads as 31 zeros then 01.
  const std::string pad31 = std::string(62, '0');
  const std::vector<Case> cases = {
      {"as openssl writes it", kGood, kR + kS},
      {"s with a sign-guarding zero", bytes("30450220" + kR + "022100ff" + kS.substr(2)), kR + "ff" + kS.substr(2)},
      {"short integers", bytes("3006020101020102"), pad31 + "01" + pad31 + "02"},
      {"truncated", kGood.substr(0, kGood.size() - 1), ""},
      {"a trailing byte", bytes("30450220" + kR + "0220" + kS + "00"), ""},
      {"bytes after the second integer", bytes("30470220" + kR + "0220" + kS + "0500"), ""},
      {"long-form length", bytes("308144" "0220" + kR + "0220" + kS), ""},
      {"not a sequence", bytes("31440220" + kR + "0220" + kS), ""},
      {"not an integer", bytes("30440320" + kR + "0220" + kS), ""},
      {"negative r", bytes("30440220ff" + kR.substr(2) + "0220" + kS), ""},
      {"needless leading zero", bytes("3007020200010201" "02"), ""},
      {"integer of length zero", bytes("30050200020101"), ""},
      {"33 bytes without a zero", bytes("30450221" "01" + kR + "0220" + kS), ""},
      {"integer longer than the sequence", bytes("3006020501020101"), ""},
      {"empty", "", ""},
  };
  // rfind(prefix, 0) is 0 exactly when the message starts with the common prefix, whatever detail
  // follows it.
  for (const Case& c : cases) {
    signature::RawSignature raw{};
    const Error error = signature::derToRaw(c.der, raw);
    if (c.raw.empty()) {
      ASSERT_TRUE(error) << c.what;
      EXPECT_EQ(error.message().rfind("not a DER ECDSA signature: ", 0), 0u) << error.message();
    } else {
      ASSERT_FALSE(error) << c.what << ": " << error.message();
      EXPECT_EQ(hex(raw), c.raw) << c.what;
    }
  }
}

TEST(SignatureVerify, AcceptsOnlyASignatureOfTheBodyByAKey) {
  const std::string high = highS();
  // An s with its top bit set needs a leading 00 in DER, hence the 30 45 and 02 21 00 below; the
  // assertion checks that n - s really has that bit.
  ASSERT_NE(static_cast<unsigned char>(high[0]) & 0x80, 0) << "the test needs an s in the upper half";
  const std::string highSDer = bytes("30450220" + kR) + bytes("022100") + high;

  struct Case {
    const char* what;
    std::string body;
    std::string der;
    std::vector<signature::PublicKey> keys;
    bool valid;
  };
  // The high-s case expects success, so verify takes either s value for the same r; the case with
  // r altered in that form is refused.
  const std::vector<Case> cases = {
      {"good", kBody, kGood, {kKeyA}, true},
      {"good, by the second of two keys", kBody, kGood, {kKeyB, kKeyA}, true},
      {"high S, valid ECDSA", kBody, highSDer, {kKeyA}, true},
      {"one bit flipped in the body", flipBit(kBody, 10), kGood, {kKeyA}, false},
      {"a line feed less in the body", kBody.substr(0, kBody.size() - 1), kGood, {kKeyA}, false},
      {"one bit flipped in r", kBody, flipBit(kGood, 10), {kKeyA}, false},
      {"one bit flipped in s", kBody, flipBit(kGood, kGood.size() - 1), {kKeyA}, false},
      {"another key", kBody, kGood, {kKeyB}, false},
      {"no key", kBody, kGood, {}, false},
      {"truncated DER", kBody, kGood.substr(0, kGood.size() - 1), {kKeyA}, false},
      {"r and s swapped", kBody, bytes("30440220" + kS + "0220" + kR), {kKeyA}, false},
      {"s = n - s with r changed", kBody, flipBit(highSDer, 5), {kKeyA}, false},
      {"a key that is no point of the curve", kBody, kGood, {key("04" + std::string(128, '1'))}, false},
  };
  for (const Case& c : cases) {
    const Error error = signature::verify(c.body, c.der, c.keys);
    EXPECT_EQ(!error, c.valid) << c.what << ": " << error.message();
  }
}

TEST(PlatformSha256, FipsVectorsInOneBlockAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  platform::Sha256 sha256;  // one object throughout: finishing starts it over
  for (const Case& c : cases) {
    sha256.update(c.input.data(), c.input.size());
    EXPECT_EQ(hex(sha256.finish()), c.digest) << c.input.size() << " bytes in one block";
    // Pieces of 7 never line up with SHA-256's 64-byte blocks, so partial blocks must carry across
    // calls; the million-byte input takes 142,858 calls, the last of 1 byte, and the empty one
    // makes none.
    for (std::size_t at = 0; at < c.input.size(); at += 7) {
      sha256.update(c.input.data() + at, std::min<std::size_t>(7, c.input.size() - at));
    }
    EXPECT_EQ(hex(sha256.finish()), c.digest) << c.input.size() << " bytes in pieces of 7";
  }
}
