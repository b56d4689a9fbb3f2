#pragma once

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

// sha256 counts only in a launcher built with release keys.
bool downloadLatest(const std::string& version, const std::string& file, const std::string& checksum,
                    const std::string& sha256, bool keepDownloads);

void updateLoop(Updates updates, Game game, bool keepDownloads);

Error launchGame();
