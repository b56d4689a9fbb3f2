// Placeholder until the transfer and extraction land.
#include "helpers.hpp"
Error downloadFile(const std::string&) { return Error("not built"); }
bool verifyChecksum(const std::string&, const std::string&) { return false; }
Error extractZip(const std::string&) { return Error("not built"); }
Error checkDownloadPath(std::string_view) { return {}; }
std::string cleanEntryTarget(std::string_view name, char) { return std::string(name); }
bool targetInside(std::string_view, char) { return false; }
bool isDirectoryEntry(std::string_view, std::uint8_t, std::uint32_t) { return false; }
