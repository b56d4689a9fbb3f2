// The rules that keep what the server names inside the game folder.

#include "folder/paths.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "platform/platform.hpp"

namespace {

bool isSeparator(char c, char separator) { return c == '/' || c == separator; }

bool hasDriveName(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Splits on "/" and `separator`, drops empty and "." elements and lets each
// ".." cancel the element before it; a ".." with nothing before it stays.
std::vector<std::string_view> cleanElements(std::string_view path, char separator) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end], separator)) ++end;
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // nothing
    } else if (element == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }
  return elements;
}

}  // namespace

Error checkDownloadPath(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    return Error("refusing absolute file path \"" + std::string(path) + "\"");
  }
  if (hasDriveName(path)) {
    return Error("refusing file path with a drive name \"" + std::string(path) + "\"");
  }
  // The system ends a path at its first NUL byte, so what it opens is not
  // the path checked here ("a/..\0" would open "a/..").
  if (path.find('\0') != std::string_view::npos) {
    return Error("refusing file path with a NUL byte \"" + std::string(path) + "\"");
  }
  std::vector<std::string_view> elements = cleanElements(path, '\\');
  if (!elements.empty() && elements.front() == "..") {
    return Error("refusing file path outside the game folder \"" + std::string(path) + "\"");
  }
  return {};
}

std::string cleanEntryTarget(std::string_view name, char separator) {
  std::string cleaned;
  for (std::string_view element : cleanElements(name, separator)) {
    if (!cleaned.empty()) cleaned += separator;
    cleaned += element;
  }
  return cleaned.empty() ? "." : cleaned;
}

bool targetInside(std::string_view cleaned, char separator) {
  // The system ends a path at its first NUL byte, which can leave ".." of an
  // element such as "..\0x".
  if (cleaned.find('\0') != std::string_view::npos) return false;
  if (cleaned == "..") return false;
  if (cleaned.size() > 2 && cleaned.substr(0, 2) == ".." && isSeparator(cleaned[2], separator)) {
    return false;
  }
  if (!cleaned.empty() && isSeparator(cleaned[0], separator)) return false;
  return !hasDriveName(cleaned);
}

bool isLauncherOwnFile(std::string_view cleaned) {
  static const std::array<std::string, 5> identities = {
      platform::pathIdentity(logFileName), platform::pathIdentity(lockFileName),
      platform::pathIdentity(fileListName), platform::pathIdentity(damagedFilesName),
      platform::pathIdentity(sequenceFileName)};
  const std::string identity = platform::pathIdentity(std::string(cleaned));
  return std::find(identities.begin(), identities.end(), identity) != identities.end();
}
