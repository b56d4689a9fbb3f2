// libFuzzer target for the patch archive's reader: any bytes as an old file
// and the archive's three streams, unpacked. Built by the LAUNCHER_FUZZ
// option of the top CMakeLists.txt; scripts/fuzz builds and runs it.
//
// The input is four parts, each after a 2-byte little-endian length (the
// last part takes the rest): the old file, then the control, diff and extra
// streams. Every item is read; a patch whose older size is the old part's
// is applied to it, any other is skipped, as the step skips a patch that is
// not from the listed older file.
//
// It stops, besides crashes, hangs and undefined behaviour, when
//  - the reader asks for old bytes outside the old file;
//  - a sink gets more bytes than its item's new size, or an accepted file
//    fewer;
//  - an accepted archive gives other items or bytes than a plain in-memory
//    reading of the same streams, written here apart from the reader, or
//    that reading accepts what the reader refuses (or the other way round).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "installed/patch.hpp"

namespace {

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

// The same streams read with the whole of everything in memory: what each
// item gives ("" for a folder or a skipped patch), or nothing when the archive
// breaks a rule.
class PlainReading {
 public:
  PlainReading(std::string_view old, std::string_view control, std::string_view diff, std::string_view extra)
      : old_(old), control_(control), diff_(diff), extra_(extra) {}

  std::optional<std::vector<std::string>> items() {
    std::vector<std::string> out;
    while (controlAt_ < control_.size()) {
      const auto kind = static_cast<unsigned char>(control_[controlAt_++]);
      std::uint64_t length = 0;
      if (kind < 1 || kind > 3 || !number(length) || length == 0 || length > patch::kMaxNameLength) return std::nullopt;
      if (length > control_.size() - controlAt_) return std::nullopt;
      controlAt_ += static_cast<std::size_t>(length);
      out.emplace_back();
      if (kind == 3) continue;
      if (controlAt_ == control_.size() || static_cast<unsigned char>(control_[controlAt_]) > 1) return std::nullopt;
      ++controlAt_;
      std::uint64_t oldSize = 0, newSize = 0;
      if (kind == 1 && !number(oldSize)) return std::nullopt;
      if (!number(newSize)) return std::nullopt;
      if (kind == 2 ? !take(extra_, extraAt_, newSize, out.back()) : !patch(oldSize, newSize, out.back())) {
        return std::nullopt;
      }
    }
    if (diffAt_ != diff_.size() || extraAt_ != extra_.size()) return std::nullopt;
    return out;
  }

 private:
  bool number(std::uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (controlAt_ == control_.size()) return false;
      const auto b = static_cast<unsigned char>(control_[controlAt_++]);
      if (shift == 63 && b > 1) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  static bool take(std::string_view from, std::size_t& at, std::uint64_t n, std::string& out) {
    if (n > from.size() - at) return false;
    out.append(from.substr(at, static_cast<std::size_t>(n)));
    at += static_cast<std::size_t>(n);
    return true;
  }

  bool patch(std::uint64_t oldSize, std::uint64_t newSize, std::string& out) {
    const bool applied = oldSize == old_.size();
    // Signed 128-bit arithmetic: no sum below can wrap.
    __int128 oldAt = 0, written = 0;
    while (written < static_cast<__int128>(newSize)) {
      std::uint64_t add = 0, copy = 0, zig = 0;
      if (!number(add) || !number(copy) || !number(zig)) return false;
      const __int128 seek = (zig & 1) ? -static_cast<__int128>(zig >> 1) - 1 : static_cast<__int128>(zig >> 1);
      if (static_cast<__int128>(add) + copy > static_cast<__int128>(newSize) - written) return false;
      if (add > 0 && oldAt + add > static_cast<__int128>(oldSize)) return false;
      if (add > diff_.size() - diffAt_) return false;
      for (std::size_t i = 0; applied && i < add; ++i) {
        out += static_cast<char>(old_[static_cast<std::size_t>(oldAt) + i] + diff_[diffAt_ + i]);
      }
      diffAt_ += static_cast<std::size_t>(add);
      std::string copied;
      if (!take(extra_, extraAt_, copy, copied)) return false;
      if (applied) out += copied;
      written += static_cast<__int128>(add) + copy;
      oldAt += static_cast<__int128>(add) + seek;
      if (oldAt < 0 || oldAt > static_cast<__int128>(oldSize)) return false;
    }
    return true;
  }

  std::string_view old_, control_, diff_, extra_;
  std::size_t controlAt_ = 0, diffAt_ = 0, extraAt_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view old = takePart(input, false);
  const std::string_view control = takePart(input, false);
  const std::string_view diff = takePart(input, false);
  const std::string_view extra = takePart(input, true);

  PartStream controlStream(control), diffStream(diff), extraStream(extra);
  PartOld oldFile(old);
  patch::Reader reader(controlStream, diffStream, extraStream);
  std::vector<std::string> got;
  Error error;
  for (;;) {
    patch::Item item;
    bool end = false;
    if ((error = reader.next(item, end)) || end) break;
    got.emplace_back();
    if (item.kind == patch::Kind::Folder) continue;
    std::string& out = got.back();
    const patch::Sink sink = [&](std::string_view block) {
      out.append(block);
      CHECK(out.size() <= item.newSize);
      return Error();
    };
    if (item.kind == patch::Kind::Whole) {
      error = reader.write(sink);
    } else if (item.oldSize == old.size()) {
      error = reader.write(oldFile, sink);
      if (!error) CHECK(out.size() == item.newSize);
    } else {
      error = reader.skip();
    }
    if (error) break;
  }
  const std::optional<std::vector<std::string>> plain = PlainReading(old, control, diff, extra).items();
  CHECK(!error == plain.has_value());
  if (!error) CHECK(got == *plain);
  return 0;
}
