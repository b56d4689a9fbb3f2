// libFuzzer target for the patch reader: any bytes as an old file and a
// patch's three streams. Built by the LAUNCHER_FUZZ option of the top
// CMakeLists.txt; scripts/fuzz builds and runs it.
//
// The input is four parts, each after a 2-byte little-endian length (the
// last part takes the rest): the old file, then the control, diff and extra
// streams. The new size is the one the control's header names, held to a
// few MiB so that one input stays quick.
//
// It stops, besides crashes, hangs and undefined behaviour, when
//  - the applier asks for old bytes outside the old file;
//  - the sink gets more bytes than the new size, or an accepted patch gives
//    fewer;
//  - an accepted patch gives other bytes than a plain in-memory reading of
//    the same records, written here apart from the applier, or that reading
//    accepts what the applier refuses (or the other way round).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "installed/patch.hpp"

namespace {

constexpr std::uint64_t kMaxNewSize = 4u << 20;

std::uint64_t little64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Takes a part off the front of the input: after its 2-byte length, or the
// rest when `last`.
std::string_view takePart(std::string_view& input, bool last) {
  if (last) return std::exchange(input, {});
  if (input.size() < 2) return std::exchange(input, {});
  const std::size_t length = static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8;
  input.remove_prefix(2);
  const std::string_view part = input.substr(0, length);
  input.remove_prefix(part.size());
  return part;
}

class PartStream : public patch::Stream {
 public:
  explicit PartStream(std::string_view bytes) : bytes_(bytes) {}
  Error read(char* buffer, std::size_t n, std::size_t& got) override {
    // Odd pieces, as an inflating reader hands them out.
    got = std::min({n, bytes_.size(), std::size_t{777}});
    bytes_.copy(buffer, got);
    bytes_.remove_prefix(got);
    return {};
  }

 private:
  std::string_view bytes_;
};

class PartOld : public patch::OldFile {
 public:
  explicit PartOld(std::string_view bytes) : bytes_(bytes) {}
  Error readAt(std::uint64_t offset, char* buffer, std::size_t n, std::size_t& got) override {
    CHECK(offset <= bytes_.size() && n <= bytes_.size() - offset);
    got = bytes_.substr(static_cast<std::size_t>(offset)).copy(buffer, n);
    return {};
  }

 private:
  std::string_view bytes_;
};

// The same records read with the whole of everything in memory: the new
// file, or nothing when the patch breaks a rule.
std::optional<std::string> plainReading(std::string_view old, std::string_view control, std::string_view diff,
                                        std::string_view extra, std::uint64_t newSize) {
  if (control.size() < patch::kHeaderSize || control.substr(0, 8) != patch::kMagic) return std::nullopt;
  if (little64(control, 8) != newSize || little64(control, 16) != old.size()) return std::nullopt;
  if ((control.size() - patch::kHeaderSize) % patch::kRecordSize != 0) return std::nullopt;
  std::string out;
  // Signed 128-bit arithmetic: no sum below can wrap.
  __int128 oldAt = 0;
  std::size_t diffAt = 0, extraAt = 0;
  for (std::size_t at = patch::kHeaderSize; at < control.size(); at += patch::kRecordSize) {
    const __int128 add = little64(control, at);
    const __int128 copy = little64(control, at + 8);
    const __int128 seek = static_cast<std::int64_t>(little64(control, at + 16));
    if (add + copy > static_cast<__int128>(newSize - out.size())) return std::nullopt;
    if (add > 0 && oldAt + add > static_cast<__int128>(old.size())) return std::nullopt;
    if (add > static_cast<__int128>(diff.size() - diffAt)) return std::nullopt;
    for (std::size_t i = 0; i < static_cast<std::size_t>(add); ++i) {
      out += static_cast<char>(old[static_cast<std::size_t>(oldAt) + i] + diff[diffAt + i]);
    }
    diffAt += static_cast<std::size_t>(add);
    if (copy > static_cast<__int128>(extra.size() - extraAt)) return std::nullopt;
    out.append(extra.substr(extraAt, static_cast<std::size_t>(copy)));
    extraAt += static_cast<std::size_t>(copy);
    oldAt += add + seek;
    if (oldAt < 0 || oldAt > static_cast<__int128>(old.size())) return std::nullopt;
  }
  if (out.size() != newSize || diffAt != diff.size() || extraAt != extra.size()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view old = takePart(input, false);
  const std::string_view control = takePart(input, false);
  const std::string_view diff = takePart(input, false);
  const std::string_view extra = takePart(input, true);
  const std::uint64_t newSize = control.size() >= 16 ? little64(control, 8) : 0;
  if (newSize > kMaxNewSize) return 0;

  PartStream controlStream(control), diffStream(diff), extraStream(extra);
  PartOld oldFile(old);
  std::string out;
  const Error error = patch::apply(controlStream, diffStream, extraStream, oldFile, old.size(), newSize,
                                   [&](std::string_view block) {
                                     out.append(block);
                                     CHECK(out.size() <= newSize);
                                     return Error();
                                   });
  const std::optional<std::string> plain = plainReading(old, control, diff, extra, newSize);
  CHECK(!error == plain.has_value());
  if (!error) CHECK(out == *plain);
  return 0;
}
