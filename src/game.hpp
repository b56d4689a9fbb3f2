#pragma once

#include <string>
#include <utility>

#include "error.hpp"
#include "records.hpp"

// The state file's path, relative to the working directory.
inline constexpr const char* gameInfoFile = "game.json";

// The update server's base URL, fixed when the launcher is built; an https URL
// that ends with "/".
const std::string& serverBaseURL();

bool isInstalled();
std::pair<Game, Error> getGameInfo();
Error updateVersion(const std::string& version);

std::pair<Latest, Error> fetchLatestVersion();
std::pair<Updates, Error> fetchUpdates();

bool downloadLatest(const std::string& version, const std::string& file, const std::string& checksum,
                    bool keepDownloads);

void updateLoop(Updates updates, Game game, bool keepDownloads);

Error launchGame();
