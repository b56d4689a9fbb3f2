// Placeholder.
#include "game.hpp"
const std::string& serverBaseURL() { static const std::string url = LAUNCHER_SERVER_BASE_URL; return url; }
bool isInstalled() { return false; }
std::pair<Game, Error> getGameInfo() { return {Game{}, Error("not built")}; }
Error updateVersion(const std::string&) { return Error("not built"); }
std::pair<Latest, Error> fetchLatestVersion() { return {Latest{}, Error("not built")}; }
std::pair<Updates, Error> fetchUpdates() { return {Updates{}, Error("not built")}; }
bool downloadLatest(const std::string&, const std::string&, const std::string&, bool) { return false; }
void updateLoop(Updates, Game, bool) {}
Error launchGame() { return Error("not built"); }
