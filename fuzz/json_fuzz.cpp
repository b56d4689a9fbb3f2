// libFuzzer target for the JSON reader, the release snapshot's reader, the
// file list's reader, the bounded body that manifests and lists arrive in, the
// state file writer and the state file's readers in game.cpp. Built by the LAUNCHER_FUZZ option of the top
// CMakeLists.txt; scripts/fuzz builds and runs it.
//
// Besides crashes, hangs and leaks it checks that every decoded text is valid
// UTF-8, that a record always survives writing and reading back, and that a
// document nlohmann's own strict parser accepts is never refused for its
// syntax (the differences the reader adds: a NUL there ends nlohmann's input,
// and it refuses numbers beyond a double's range).
//
// Each input is also the content of a game.json in a scratch folder (under
// TMPDIR, best a memory file system), where isInstalled, getGameInfo and
// updateVersion must agree with decodeGame. Those log to standard error: run
// with -close_fd_mask=2, and give -artifact_prefix as an absolute path, since
// an input runs with the scratch folder as its working directory.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/game.hpp"
#include "base/json.hpp"
#include "check.hpp"
#include "installed/file_list.hpp"
#include "transfer/bounded_body.hpp"
#include "transfer/snapshot.hpp"

namespace {

// The input as a body that arrives in blocks, held under a ceiling of half its
// length (the whole of it, when the size's last bit says so): a body past
// the ceiling fails once, and never more than the ceiling is held.
void checkBoundedBody(std::string_view input) {
  const std::size_t ceiling = input.size() % 2 == 0 ? input.size() : input.size() / 2;
  BoundedBody sink(ceiling, input.size() % 3 == 0);
  const bool read = sink.onResponse(input.size() % 5 == 0 ? 404 : 200, -1);
  bool failed = false;
  const std::size_t block = 1 + input.size() % 7;
  for (std::size_t at = 0; read && at < input.size() && !failed; at += block) {
    failed = static_cast<bool>(sink.onBody(input.substr(at, block)));
    CHECK(sink.body.size() <= ceiling);
  }
  if (read) {
    CHECK(failed == (input.size() > ceiling));
    if (!failed) CHECK(sink.body == input);
    // What was held decodes as any list does: an error, or a list whose
    // entries are checked paths.
    FileList list;
    if (!decodeFileList(sink.body, list)) {
      for (const ListedFile& file : list.files) CHECK(!file.target.empty() && file.size >= 0);
    }
  }
}

bool sameGame(const Game& a, const Game& b) {
  return a.Path == b.Path && a.Version == b.Version && a.KeepDownloads == b.KeepDownloads &&
         a.NoLaunch == b.NoLaunch;
}

void checkWritten(const Game& record) {
  const std::string file = json::encodeGame(record);
  CHECK(file.find('\r') == std::string::npos);
  CHECK(file.front() == '{' && file.back() == '}');
  Game back;
  CHECK(!json::decodeGame(file, back));
  CHECK(validUtf8(back.Path) && validUtf8(back.Version));
  if (validUtf8(record.Path) && validUtf8(record.Version)) CHECK(sameGame(back, record));
  Game again;
  CHECK(!json::decodeGame(json::encodeGame(back), again));
  CHECK(sameGame(again, back));
}

// The scratch folder, made once; the working directory the fuzzer started in
// is kept open so that every input can go back to it.
struct Scratch {
  std::filesystem::path folder;
  int home = -1;
  ~Scratch() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

const Scratch& scratch() {
  static const Scratch s = [] {
    Scratch made;
    made.folder = std::filesystem::temp_directory_path() / ("json_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(made.folder);
    made.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    CHECK(made.home >= 0);
    return made;
  }();
  return s;
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The state file's readers and its one writer, on the input as game.json.
void checkStateFile(std::string_view input, const Error& decodeError, const Game& decoded) {
  CHECK(::chdir(scratch().folder.c_str()) == 0);
  std::ofstream(gameInfoFile, std::ios::binary | std::ios::trunc)
      .write(input.data(), static_cast<std::streamsize>(input.size()));

  CHECK(isInstalled() == (!decodeError && !decoded.Version.empty()));

  const auto [game, error] = getGameInfo();
  CHECK(static_cast<bool>(error) == static_cast<bool>(decodeError));
  CHECK(sameGame(game, error ? Game{} : decoded));

  // A new version replaces only the version; a file that does not decode is
  // left as it was.
  const std::string version = "2." + std::to_string(input.size());
  const Error updateError = updateVersion(version);
  CHECK(static_cast<bool>(updateError) == static_cast<bool>(decodeError));
  Game updated = decoded;
  updated.Version = version;
  CHECK(readFile(gameInfoFile) == (decodeError ? std::string(input) : json::encodeGame(updated)));

  std::filesystem::remove(gameInfoFile);
  CHECK(::fchdir(scratch().home) == 0);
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
    CHECK(!*error || (!error->message().empty() && validUtf8(error->message())));
  }
  if (!gameError) {
    CHECK(validUtf8(game.Path) && validUtf8(game.Version));
    checkWritten(game);
  } else {
    CHECK(sameGame(game, Game{}));
  }
  if (!latestError) {
    CHECK(validUtf8(latest.Version) && validUtf8(latest.File) && validUtf8(latest.Checksum) &&
          validUtf8(latest.Server));
  }
  for (const UpdateEntry& entry : updates) {
    const UpdateRecord& u = entry.Update;
    CHECK(validUtf8(u.AppliesTo) && validUtf8(u.Version) && validUtf8(u.File) && validUtf8(u.Patchnotes) &&
          validUtf8(u.Checksum) && validUtf8(u.Server));
    for (const std::string& path : u.Remove) CHECK(validUtf8(path));
  }

  // Reading "sha256" as well only adds a field and its type check: whatever
  // it accepts, the plain reading accepts with the same other fields.
  Latest signedLatest;
  if (!json::decodeLatest(input, signedLatest, true)) {
    CHECK(!latestError && validUtf8(signedLatest.Sha256));
    signedLatest.Sha256.clear();
    CHECK(signedLatest.Version == latest.Version && signedLatest.File == latest.File &&
          signedLatest.Checksum == latest.Checksum && signedLatest.Server == latest.Server);
  }
  Updates signedUpdates;
  if (!json::decodeUpdates(input, signedUpdates, true)) {
    CHECK(!updatesError && signedUpdates.size() == updates.size());
    for (std::size_t i = 0; i < updates.size(); ++i) {
      const UpdateRecord& s = signedUpdates[i].Update;
      const UpdateRecord& u = updates[i].Update;
      CHECK(validUtf8(s.Sha256) && s.AppliesTo == u.AppliesTo && s.Version == u.Version && s.File == u.File &&
            s.Patchnotes == u.Patchnotes && s.Checksum == u.Checksum && s.Server == u.Server &&
            s.Enabled == u.Enabled && s.Remove == u.Remove);
    }
  }

  // The snapshot: a taken one holds only what its rules allow, and its
  // expiry reads back from the text it is shown as.
  snapshot::Snapshot taken;
  if (const Error error = snapshot::decode(input, taken)) {
    CHECK(!error.message().empty() && validUtf8(error.message()));
    CHECK(taken.sequence == 0 && !taken.expires && taken.latest.sha256.empty() && taken.updates.sha256.empty());
  } else {
    CHECK(taken.sequence >= 1 && size <= snapshot::maxBytes);
    CHECK(taken.latest.sha256.size() == 64 && taken.updates.sha256.size() == 64);
    if (taken.expires) CHECK(snapshot::parseTime(snapshot::formatTime(*taken.expires)) == taken.expires);
  }

  checkStateFile(input, gameError, game);
  checkBoundedBody(input);
  // The size, when a manifest gives one, is a byte count.
  if (!latestError) CHECK(latest.Size >= -1);
  for (const UpdateEntry& entry : updates) CHECK(entry.Update.Size >= -1);

  if (input.find('\0') == std::string_view::npos && nlohmann::json::accept(input)) {
    const bool bom = input.starts_with("\xEF\xBB\xBF");
    for (const Error* error : {&gameError, &latestError, &updatesError}) {
      const bool syntax = *error && error->message().starts_with("parse error");
      CHECK(syntax == bom);
    }
  }

  // Arbitrary bytes as texts: writing never fails and always reads back.
  const std::size_t half = size / 2;
  checkWritten(Game{std::string(input.substr(0, half)), std::string(input.substr(half)), size % 2 == 1,
                    size % 3 == 1});
  return 0;
}
