// The installation's state file, the two manifests, the base installation,
// the update chain and the start of the client.

#include "app/game.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "archive/extract.hpp"
#include "base/json.hpp"
#include "console/log.hpp"
#include "folder/first_write.hpp"
#include "installed/file_list.hpp"
#include "installed/patch_step.hpp"
#include "installed/removal.hpp"
#include "installed/repair.hpp"
#include "platform/platform.hpp"
#include "transfer/bounded_body.hpp"
#include "transfer/download.hpp"
#include "transfer/signature.hpp"
#include "transfer/snapshot.hpp"
#include "transfer/verify.hpp"

namespace {

// Reads the rest of the file into `out`; on a failure `out` keeps what was
// read before it.
Error readRest(platform::File& file, std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (Error error = file.read(buffer, sizeof buffer, got)) return error;
    if (got == 0) return {};
    out.append(buffer, got);
  }
}

// The status and the open that both readers of the state file start with;
// logs a failure as they do and returns it.
Error openGameInfoFile(platform::File& file) {
  if (Error error = platform::statPath(gameInfoFile)) {
    logLine(Level::Info, "Can't find gameInfo file.");
    return error;
  }
  if (Error error = platform::File::openRead(gameInfoFile, file)) {
    logLine(Level::Info, "Can't open gameInfo file.");
    return error;
  }
  return {};
}

Error writeGameInfo(const Game& game) {
  if (Error error = beforeFirstWrite()) return error;
  return platform::replaceFile(gameInfoFile, json::encodeGame(game), 0644);
}

}  // namespace

// ---------------------------------------------------------------------------
// State file
// ---------------------------------------------------------------------------

bool isInstalled() {
  platform::File file;
  if (openGameInfoFile(file)) return false;
  std::string content;
  // A failed read still decodes what arrived before the failure.
  if (readRest(file, content)) logLine(Level::Info, "Can't read gameInfo file.");

  Game game;
  if (json::decodeGame(content, game)) {
    logLine(Level::Info, "Can't read gameInfo file.");
    return false;
  }
  if (game.Version.empty()) {
    logLine(Level::Info, "gameInfo file does not contain key version.");
    return false;
  }
  logLine(Level::Info, "Game is installed.");
  return true;
}

std::pair<Game, Error> getGameInfo() {
  platform::File file;
  if (Error error = openGameInfoFile(file)) return {Game{}, error};
  std::string content;
  if (Error error = readRest(file, content)) {
    logLine(Level::Info, "Can't read gameInfo file.");
    return {Game{}, error};
  }

  Game game;
  if (Error error = json::decodeGame(content, game)) {
    logLine(Level::Info, "Can't read gameInfo file.");
    return {Game{}, error};
  }
  return {game, Error()};
}

namespace {

// updateVersion, telling a failed write apart: the file then still holds the
// old version, and the chain must not take that for a step that led back.
Error recordVersion(const std::string& version, bool& writeFailed) {
  writeFailed = false;
  platform::File file;
  if (Error error = platform::File::openRead(gameInfoFile, file)) {
    logLine(Level::Error, "Can't open gameInfo file:", {{"file", error}});
    return error;
  }
  std::string content;
  readRest(file, content);  // a failed read goes on with the bytes it got
  file.close();

  Game game;
  if (Error error = json::decodeGame(content, game)) return error;
  game.Version = version;
  if (Error error = writeGameInfo(game)) {
    // A read-only file or a full disk: the player can fix either, once told.
    logLine(Level::Error, "Can't write gameInfo file:", {{"file", error}});
    writeFailed = true;
    return error;
  }
  return {};
}

}  // namespace

Error updateVersion(const std::string& version) {
  bool writeFailed = false;
  return recordVersion(version, writeFailed);
}

// ---------------------------------------------------------------------------
// Manifests
// ---------------------------------------------------------------------------

namespace {

// Any status brings its body: the decoder judges it.
class CollectBody : public BoundedBody {
 public:
  CollectBody() : BoundedBody(manifestCeiling, false) {}
};

// A GET of serverBaseURL + name, with the manifests' limit of 5 seconds on
// the whole exchange.
platform::HttpResult getWithManifestLimit(const std::string& name, CollectBody& sink) {
  platform::HttpRequest request;
  request.url = serverBaseURL() + name;
  request.timeout = std::chrono::seconds(5);
  return platform::httpGet(request, sink);
}

bool signedReleases() { return !releaseKeys().empty(); }

// Empty when <name>.sig is a signature of the body by a release key. Every
// failure on the way, the exchange's included, is a reason to refuse it.
Error checkSignature(const std::string& name, std::string_view body) {
  CollectBody sink;
  const platform::HttpResult result = getWithManifestLimit(name + ".sig", sink);
  if (result.stage != platform::HttpStage::Done) return result.error;
  if (sink.status != 200) {
    return Error("no signature: the server answered " + name + ".sig with status " +
                 std::to_string(sink.status));
  }
  return signature::verify(body, sink.body, releaseKeys());
}

// What the release snapshot says for this run: in a launcher built with
// release keys it is taken once, before the first manifest, and every
// manifest is then held to it.
struct SnapshotVerdict {
  // None when the server has no snapshot and the folder never accepted one:
  // the manifests are then taken on their signatures alone.
  std::optional<snapshot::Snapshot> taken;
  Error refused;
};

SnapshotVerdict takeSnapshot() {
  const snapshot::Accepted accepted = snapshot::readAccepted();
  const std::string name = snapshot::fileName;
  CollectBody sink;
  const platform::HttpResult result = getWithManifestLimit(name, sink);
  if (result.stage != platform::HttpStage::Done) return {std::nullopt, result.error};
  if (sink.status == 404 && !accepted.any) return {};
  if (sink.status != 200) {
    std::string why = "no snapshot: the server answered " + name + " with status " + std::to_string(sink.status);
    if (accepted.any) why += ", and this game folder accepted snapshot " + std::to_string(accepted.sequence);
    return {std::nullopt, Error(why)};
  }
  if (Error error = checkSignature(name, sink.body)) return {std::nullopt, error};
  snapshot::Snapshot taken;
  if (Error error = snapshot::decode(sink.body, taken)) return {std::nullopt, Error(name + ": " + error.message())};
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (Error error = snapshot::checkFresh(taken, accepted, now)) return {std::nullopt, error};
  if (!accepted.any || taken.sequence != accepted.sequence) {
    // A number that is not kept only protects less: the run goes on.
    if (Error error = snapshot::recordAccepted(taken.sequence)) {
      logLine(Level::Error, "Can't write snapshot sequence file:", {{"file", error}});
    }
  }
  return {taken, Error()};
}

// The verdict of this run, taken at the first call; a refusal is logged once.
const SnapshotVerdict& releaseSnapshot() {
  static const SnapshotVerdict verdict = [] {
    SnapshotVerdict taken = takeSnapshot();
    if (taken.refused) logLine(Level::Error, "Release snapshot refused:", {{"snapshot", taken.refused}});
    return taken;
  }();
  return verdict;
}

// One GET of a manifest with a 5-second limit on the whole exchange. The
// status is not looked at: whatever body arrives goes to the decoder. A body
// that cannot be read or decoded ends the program. With release keys built in,
// the body is decoded only once its signature holds and it matches the
// release snapshot; a refused one ends the fetch as one that got no response,
// and a refused snapshot ends it before the manifest is asked for.
template <typename Value, typename Decode>
std::pair<Value, Error> fetchManifest(const std::string& name, const char* failedMessage, Decode decode) {
  if (signedReleases() && releaseSnapshot().refused) return {Value{}, releaseSnapshot().refused};
  CollectBody sink;
  platform::HttpResult result = getWithManifestLimit(name, sink);
  switch (result.stage) {
    case platform::HttpStage::BadRequest:
      logLine(Level::Error, "Error creating request:", {{"request", result.error}});
      return {Value{}, result.error};
    case platform::HttpStage::BeforeResponse:
      logLine(Level::Error, failedMessage, {{"json", result.error}});
      return {Value{}, result.error};
    case platform::HttpStage::Body:
      fatal(result.error);
    case platform::HttpStage::Done:
      break;
  }

  if (signedReleases()) {
    if (Error error = checkSignature(name, sink.body)) {
      logLine(Level::Error, "Error verifying " + name + " signature:", {{"signature", error}});
      return {Value{}, error};
    }
    if (const auto& taken = releaseSnapshot().taken) {
      if (Error error = snapshot::checkManifest(*taken, name, sink.body)) {
        logLine(Level::Error, "Error verifying " + name + " against the release snapshot:", {{"snapshot", error}});
        return {Value{}, error};
      }
    }
  }

  Value value{};
  if (Error error = decode(sink.body, value, signedReleases())) fatal(error);
  return {value, Error()};
}

}  // namespace

std::pair<Latest, Error> fetchLatestVersion() {
  auto fetched = fetchManifest<Latest>("latest.json", "Error fetching latest.json:", json::decodeLatest);
  if (!fetched.second) {
    logLine(Level::Info, "Latest version information fetched:", {{"version", fetched.first}});
  }
  return fetched;
}

std::pair<Updates, Error> fetchUpdates() {
  auto fetched = fetchManifest<Updates>("updates.json", "Error fetching updates.json:", json::decodeUpdates);
  if (!fetched.second) {
    logLine(Level::Info, "Latest updates fetched:", {{"version", fetched.first}});
  }
  return fetched;
}

// ---------------------------------------------------------------------------
// Base installation and update chain
// ---------------------------------------------------------------------------

namespace {

// What the archive's SHA-256 must be: none in an unsigned launcher, which
// checks MD5 only; in a signed one the manifest's text, empty when it gave
// none (which never matches).
std::optional<std::string> requiredSha256(const std::string& sha256) {
  if (!signedReleases()) return std::nullopt;
  return sha256;
}

void removeDownloadedArchive(const std::string& file, bool keepDownloads) {
  if (keepDownloads) {
    logLine(Level::Info, "keep_downloads is set to true, not removing downloaded file.",
            {{"keep_downloads", true}});
    return;
  }
  if (Error error = platform::removeFile(file)) {
    logLine(Level::Error, "Error removing file:", {{"file", error}});
  }
}

const UpdateRecord* findUpdate(const Updates& updates, const std::string& version) {
  for (const UpdateEntry& entry : updates) {
    if (entry.Update.AppliesTo == version) return &entry.Update;
  }
  return nullptr;
}

}  // namespace

bool downloadLatest(const std::string& version, const std::string& file, const std::string& checksum,
                    const std::string& sha256, bool keepDownloads, std::int64_t size) {
  // A known size that the drive has no room for fails before the download.
  std::uint64_t free = 0;
  std::int64_t have = 0;
  if (size >= 0 && !file.empty() && !platform::freeSpace(".", free)) {
    if (platform::regularFileSize(file, have)) have = 0;
    const std::int64_t needed = size - std::min(size, have);
    if (static_cast<std::uint64_t>(needed) > free) {
      logLine(Level::Error, "Not enough free space for the game:", {{"needed", needed}, {"free", free}});
      return false;
    }
  }
  if (Error error = downloadFile(file, size)) {
    logLine(Level::Error, "Error downloading file:", {{"file", error}});
    afterFailedWrite();
    return false;
  }
  if (!verifyChecksum(file, checksum, requiredSha256(sha256))) {
    // The next run would resume from this file instead of fetching it anew.
    logLine(Level::Error, "Please delete ZIP-file to try download again.");
    return false;
  }
  if (extractZip(file)) return false;
  removeDownloadedArchive(file, keepDownloads);

  // A fresh record: whatever the old file held besides is reset.
  Game installed;
  installed.Version = version;
  if (Error error = writeGameInfo(installed)) {
    logLine(Level::Error, "Error creating gameInfo file:", {{"file", error}});
    return false;
  }
  return true;
}

bool updateLoop(Updates updates, Game game, bool keepDownloads) {
  std::string current = game.Version;
  // Versions this call has started a step from. Coming back to one means the
  // list holds a cycle or a self-loop, or the state file did not take the new
  // version: going on would repeat the same steps for ever.
  std::set<std::string> startedFrom;

  while (const UpdateRecord* update = findUpdate(updates, current)) {
    startedFrom.insert(current);

    // A record that would remove what it must not is refused before its
    // archive is even fetched.
    RemovalPlan removal;
    if (planRemoval(update->Remove, update->Version, removal)) return false;

    // The step's patch archive where it serves; the update archive otherwise.
    const PatchStep patched = applyPatchStep(*update, signedReleases(), keepDownloads, updateServer());
    if (patched.outcome == PatchOutcome::Failed) return false;
    const bool byArchive = patched.outcome == PatchOutcome::NotUsed;
    if (byArchive) {
      if (downloadFile(update->File, update->Size)) {
        afterFailedWrite();
        return false;
      }
      if (!verifyChecksum(update->File, update->Checksum, requiredSha256(update->Sha256))) {
        // As for the base installation: the next run would resume from this
        // file and fail the same way.
        logLine(Level::Error, "Please delete ZIP-file to try download again.");
        return false;
      }
      if (checkRemovalAgainstArchive(removal, update->File, update->Version)) return false;
      if (extractZip(update->File)) return false;
    }
    // Like a failed extraction, a file that stays ends the chain with the
    // archive kept and the version unchanged: the next run repeats the step.
    RemovalCount removed;
    if (removeDropped(removal, update->Version, removed)) return false;
    if (byArchive) {
      logLine(Level::Info, "Update downloaded and extracted.", {{"version", update->Version}});
      removeDownloadedArchive(update->File, keepDownloads);
    }
    // The read-back below shows what the file really holds; a file that
    // could not be written holds the old version, and going on would only
    // apply the same update again.
    bool writeFailed = false;
    recordVersion(update->Version, writeFailed);
    if (writeFailed) return false;
    // The newer list is what the next step's patches start from.
    if (!byArchive) keepFileList(patched.newListBody);

    auto [readBack, error] = getGameInfo();
    if (error) {
      logLine(Level::Error, "Failed to get updated game info:", {{"error", error}});
      return false;
    }
    current = readBack.Version;
    if (startedFrom.count(current) != 0) {
      logLine(Level::Error, "Update loop came back to a version it already updated from, stopping:",
              {{"version", current}});
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Game launch
// ---------------------------------------------------------------------------

Error launchGame() {
  const char sep = platform::pathSeparator();
  const std::string relative = std::string("bin") + sep + "client" + sep + "Qv_client.exe";

  std::string executable;
  if (Error error = platform::absolutePath(relative, executable)) {
    logLine(Level::Error, "Failed to get absolute path:", {{"error", error}});
    return error;
  }
  logLine(Level::Info, "Launching game:", {{"path", executable}});

  const std::string folder = executable.substr(0, executable.find_last_of(sep));
  if (Error error = platform::launchGamePlatform(executable, folder)) {
    logLine(Level::Error, "Failed to launch game:", {{"error", error}});
    return error;
  }
  return {};
}
