#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/records.hpp"
#include "base/settings.hpp"

bool isInstalled();
std::pair<Game, Error> getGameInfo();
Error updateVersion(const std::string& version);

std::pair<Latest, Error> fetchLatestVersion();
std::pair<Updates, Error> fetchUpdates();

// The most bytes a manifest or its signature may have; a longer body is
// refused as one that cannot be read.
inline constexpr std::size_t manifestCeiling = 4 * 1024 * 1024;

// sha256 counts only in a launcher built with release keys; size, the
// archive's length from latest.json, is -1 when it gives none.
bool downloadLatest(const std::string& version, const std::string& file, const std::string& checksum,
                    const std::string& sha256, bool keepDownloads, std::int64_t size = -1);

// True when the chain ended because no update applies any more: every step
// it took was recorded. False when a step failed or its version could not be
// recorded: the folder may then hold part of a step, and the next run
// repeats it.
bool updateLoop(Updates updates, Game game, bool keepDownloads);

Error launchGame();
