// libFuzzer target for the JSON reader and the state file writer. It is not
// part of the normal build; from the top of the tree:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//       fuzz/json_fuzz.cpp src/json.cpp -o json_fuzz
//   mkdir -p json_corpus && ./json_fuzz -max_len=4096 json_corpus
//
// Besides crashes, hangs and leaks it checks that every decoded text is valid
// UTF-8, that a record always survives writing and reading back, and that a
// document nlohmann's own strict parser accepts is never refused for its
// syntax (the differences the reader adds: a NUL there ends nlohmann's input,
// and it refuses numbers beyond a double's range).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (n == 0 || s.size() - i < n) return false;
    const auto second = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0x80);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool sameGame(const Game& a, const Game& b) {
  return a.Path == b.Path && a.Version == b.Version && a.KeepDownloads == b.KeepDownloads &&
         a.NoLaunch == b.NoLaunch;
}

void checkWritten(const Game& record) {
  const std::string file = json::encodeGame(record);
  check(file.find('\r') == std::string::npos);
  check(file.front() == '{' && file.back() == '}');
  Game back;
  check(!json::decodeGame(file, back));
  check(validUtf8(back.Path) && validUtf8(back.Version));
  if (validUtf8(record.Path) && validUtf8(record.Version)) check(sameGame(back, record));
  Game again;
  check(!json::decodeGame(json::encodeGame(back), again));
  check(sameGame(again, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Game game;
  const Error gameError = json::decodeGame(input, game);
  Latest latest;
  const Error latestError = json::decodeLatest(input, latest);
  Updates updates;
  const Error updatesError = json::decodeUpdates(input, updates);

  for (const Error* error : {&gameError, &latestError, &updatesError}) {
    check(!*error || (!error->message().empty() && validUtf8(error->message())));
  }
  if (!gameError) {
    check(validUtf8(game.Path) && validUtf8(game.Version));
    checkWritten(game);
  } else {
    check(sameGame(game, Game{}));
  }
  if (!latestError) {
    check(validUtf8(latest.Version) && validUtf8(latest.File) && validUtf8(latest.Checksum) &&
          validUtf8(latest.Server));
  }
  for (const UpdateEntry& entry : updates) {
    const UpdateRecord& u = entry.Update;
    check(validUtf8(u.AppliesTo) && validUtf8(u.Version) && validUtf8(u.File) && validUtf8(u.Patchnotes) &&
          validUtf8(u.Checksum) && validUtf8(u.Server));
  }

  if (input.find('\0') == std::string_view::npos && nlohmann::json::accept(input)) {
    const bool bom = input.starts_with("\xEF\xBB\xBF");
    for (const Error* error : {&gameError, &latestError, &updatesError}) {
      const bool syntax = *error && error->message().starts_with("parse error");
      check(syntax == bom);
    }
  }

  // Arbitrary bytes as texts: writing never fails and always reads back.
  const std::size_t half = size / 2;
  checkWritten(Game{std::string(input.substr(0, half)), std::string(input.substr(half)), size % 2 == 1,
                    size % 3 == 1});
  return 0;
}
