#include "installed/patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct Record {
  std::uint64_t add;
  std::uint64_t copy;
  std::int64_t seek;
};

void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

std::string header(std::uint64_t newSize, std::uint64_t oldSize) {
  std::string out(patch::kMagic);
  put64(out, newSize);
  put64(out, oldSize);
  return out;
}

std::string control(std::uint64_t newSize, std::uint64_t oldSize, const std::vector<Record>& records) {
  std::string out = header(newSize, oldSize);
  for (const Record& r : records) {
    put64(out, r.add);
    put64(out, r.copy);
    put64(out, static_cast<std::uint64_t>(r.seek));
  }
  return out;
}

// Hands out its bytes in odd pieces, as an inflating reader does.
class BytesStream : public patch::Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  Error read(char* buffer, std::size_t n, std::size_t& got) override {
    got = std::min({n, bytes_.size() - at_, std::size_t{1021}});
    bytes_.copy(buffer, got, at_);
    at_ += got;
    return {};
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class BytesOld : public patch::OldFile {
 public:
  explicit BytesOld(std::string bytes) : bytes_(std::move(bytes)) {}
  Error readAt(std::uint64_t offset, char* buffer, std::size_t n, std::size_t& got) override {
    EXPECT_LE(offset, bytes_.size()) << "read past the old file's end";
    got = offset >= bytes_.size() ? 0 : bytes_.copy(buffer, n, static_cast<std::size_t>(offset));
    return {};
  }

 private:
  std::string bytes_;
};

struct Patch {
  std::string control;
  std::string diff;
  std::string extra;
};

// Applies the patch; returns the error text, empty on success, and the bytes
// the sink got in `out`.
std::string applyPatch(const Patch& p, const std::string& old, std::uint64_t oldSize, std::uint64_t newSize,
                       std::string& out) {
  BytesStream control(p.control), diff(p.diff), extra(p.extra);
  BytesOld oldFile(old);
  const Error error = patch::apply(control, diff, extra, oldFile, oldSize, newSize, [&](std::string_view block) {
    out.append(block);
    return Error();
  });
  return error ? error.message() : std::string();
}

// The diff bytes that turn `from` into `to`, byte by byte.
std::string difference(const std::string& from, const std::string& to) {
  std::string out(to.size(), '\0');
  for (std::size_t i = 0; i < to.size(); ++i) out[i] = static_cast<char>(to[i] - from[i]);
  return out;
}

TEST(Patch, WritesTheNewFileFromItsRecords) {
  const std::string old = "the quick brown fox jumps over the lazy dog";
  struct Case {
    const char* what;
    std::string expected;
    std::vector<Record> records;
    std::string diff;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"an empty new file", "", {}, "", ""},
      {"extra bytes only", "hello", {{0, 5, 0}}, "", "hello"},
      {"the old file as it is", old, {{old.size(), 0, 0}}, std::string(old.size(), '\0'), ""},
      {"changed bytes over the old ones", "the quick BROWN fox",
       {{19, 0, 0}}, difference(old.substr(0, 19), "the quick BROWN fox"), ""},
      {"a seek back to reuse a part twice", "the lazy dogthe lazy dog",
       {{0, 0, 31}, {12, 0, -12}, {12, 0, 0}}, std::string(24, '\0'), ""},
      {"added, extra and added again", "quick!!fox",
       {{0, 0, 4}, {5, 2, 7}, {3, 0, -19}}, std::string(8, '\0'), "!!"},
  };
  for (const Case& c : cases) {
    std::string out;
    const Patch p{control(c.expected.size(), old.size(), c.records), c.diff, c.extra};
    EXPECT_EQ(applyPatch(p, old, old.size(), c.expected.size(), out), "") << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(Patch, RefusesWhatWouldGoOutsideItsBounds) {
  const std::string old(100, 'o');
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  const std::string zeros(200, '\0');
  struct Case {
    const char* what;
    std::string control;
    std::string diff;
    std::string extra;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no header", "LNPATCH", "", "", "control stream ends early"},
      {"another magic", "LNPATCH\x02" + control(10, 100, {}).substr(8), "", "", "not a patch of a known format"},
      {"another new size", control(11, 100, {{10, 0, 0}}), zeros.substr(0, 10), "", "makes a file of 11 bytes"},
      {"another old size", control(10, 99, {{10, 0, 0}}), zeros.substr(0, 10), "", "applies to a file of 99 bytes"},
      {"add past the new size", control(10, 100, {{11, 0, 0}}), zeros.substr(0, 11), "", "write past the new size"},
      {"copy past the new size", control(10, 100, {{5, 6, 0}}), zeros.substr(0, 5), "xxxxxx", "write past the new size"},
      {"add of 2^64-1", control(10, 100, {{huge, 0, 0}}), "", "", "write past the new size"},
      {"copy of 2^64-1", control(10, 100, {{0, huge, 0}}), "", "", "write past the new size"},
      {"add and copy that wrap to the new size", control(10, 100, {{5, huge - 4, 0}}), "", "",
       "write past the new size"},
      {"a read that starts inside and ends outside", control(10, 100, {{0, 0, 95}, {10, 0, 0}}),
       zeros.substr(0, 10), "", "read outside the old file"},
      {"a seek before the start", control(10, 100, {{0, 0, -1}, {10, 0, 0}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a seek past the end", control(10, 100, {{5, 0, 96}, {5, 0, 0}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a seek of -2^63", control(10, 100, {{0, 0, lowest}, {10, 0, 0}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a seek of 2^63-1", control(10, 100, {{10, 0, highest}}), zeros.substr(0, 10), "",
       "move outside the old file"},
      {"a record cut short", control(10, 100, {{10, 0, 0}}).substr(0, patch::kHeaderSize + 20), "", "",
       "ends inside a record"},
      {"a diff stream that ends early", control(10, 100, {{10, 0, 0}}), zeros.substr(0, 9), "",
       "diff stream ends early"},
      {"an extra stream that ends early", control(10, 100, {{0, 10, 0}}), "", "xxxxxxxxx",
       "extra stream ends early"},
      {"diff bytes left over", control(10, 100, {{10, 0, 0}}), zeros.substr(0, 11), "",
       "diff stream holds bytes"},
      {"extra bytes left over", control(10, 100, {{0, 10, 0}}), "", "xxxxxxxxxxx", "extra stream holds bytes"},
      {"records that stop short of the new size", control(10, 100, {{4, 0, 0}}), zeros.substr(0, 4), "",
       "write 4 bytes, not 10"},
  };
  for (const Case& c : cases) {
    std::string out;
    const std::string refusal = applyPatch({c.control, c.diff, c.extra}, old, old.size(), 10, out);
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
    EXPECT_LE(out.size(), 10u) << c.what;
  }
}

TEST(Patch, RefusesAnOldFileShorterThanItsSize) {
  std::string out;
  const Patch p{control(10, 100, {{10, 0, 0}}), std::string(10, '\0'), ""};
  EXPECT_EQ(applyPatch(p, std::string(5, 'o'), 100, 10, out), "the old file ends before its listed size");
}

TEST(Patch, StopsAtTheSinksFailure) {
  BytesStream c(control(10, 0, {{0, 10, 0}})), d(""), e("0123456789");
  BytesOld old("");
  int calls = 0;
  const Error error = patch::apply(c, d, e, old, 0, 10, [&](std::string_view) {
    ++calls;
    return Error("disk full");
  });
  EXPECT_EQ(error.message(), "disk full");
  EXPECT_EQ(calls, 1);
}

// A file of several MiB goes through the sink in blocks of a fixed size, the
// streams read as they are used: nothing holds the file whole.
TEST(Patch, StreamsLargeFilesInFixedBlocks) {
  std::mt19937 random(7);
  std::string old(6 << 20, '\0');
  for (char& c : old) c = static_cast<char>(random());
  std::string wanted = old.substr(1 << 20, 3 << 20) + std::string(1 << 20, 'x') + old.substr(0, 2 << 20);
  for (std::size_t i = 0; i < wanted.size(); i += 4093) wanted[i] = static_cast<char>(wanted[i] ^ 0x5A);

  std::string diff = difference(old.substr(1 << 20, 3 << 20), wanted.substr(0, 3 << 20)) +
                     difference(old.substr(0, 2 << 20), wanted.substr(4 << 20));
  const Patch p{control(wanted.size(), old.size(), {{0, 0, 1 << 20}, {3u << 20, 1u << 20, -(4 << 20)}, {2u << 20, 0, 0}}),
                diff, wanted.substr(3 << 20, 1 << 20)};
  BytesStream c(p.control), d(p.diff), e(p.extra);
  BytesOld oldFile(old);
  std::string out;
  std::size_t largest = 0;
  const Error error = patch::apply(c, d, e, oldFile, old.size(), wanted.size(), [&](std::string_view block) {
    largest = std::max(largest, block.size());
    out.append(block);
    return Error();
  });
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(out.size(), wanted.size());
  EXPECT_TRUE(out == wanted) << "first difference at " << std::mismatch(out.begin(), out.end(), wanted.begin()).first - out.begin();
  EXPECT_LE(largest, 64u * 1024);
}

}  // namespace
