// Path names on the Windows platform side: the name the system is given for a
// path, a path's absolute form and its identity, how names compare.

#include "platform/windows/internal.hpp"

#include <limits>

namespace platform {

namespace {

// From this length on, an absolute path goes to the system in its \\?\ form:
// CreateDirectoryW stops at MAX_PATH less the 12 characters of an 8.3 name,
// the other file calls at MAX_PATH.
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// GetFullPathNameW, with a buffer grown until the whole name fits. Returns 0
// or the error code.
DWORD fullPathName(const std::wstring& path, std::wstring& out) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      const DWORD code = ::GetLastError();
      return code != 0 ? code : ERROR_INVALID_NAME;
    }
    if (length < full.size()) {
      full.resize(length);
      out = std::move(full);
      return 0;
    }
    full.resize(length);
  }
}

bool startsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

namespace windows {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::optional<std::wstring> systemPath(const std::string& path) {
  std::optional<std::wstring> wide = toWide(path);
  // Names already in a form the system takes as it is stay untouched.
  if (!wide || wide->empty() || startsWith(*wide, L"\\\\?\\") || startsWith(*wide, L"\\\\.\\")) return wide;
  std::wstring full;
  // A name that cannot be made absolute fails at the call, with its reason.
  if (fullPathName(*wide, full) != 0 || full.size() < kPlainPathLimit) return wide;
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace windows

using namespace windows;

char pathSeparator() { return '\\'; }

std::string pathIdentity(const std::string& path) {
  std::optional<std::wstring> wide = toWide(path);
  if (!wide || wide->empty()) return path;  // a name with no UTF-16 form opens nothing
  if (wide->size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    const int size = static_cast<int>(wide->size());
    std::wstring upper(wide->size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide->c_str(), size, upper.data(), size,
                        nullptr, nullptr, 0) == size) {
      wide = std::move(upper);
    }
  }
  // The system drops dots and blanks at the end of a name ("a." opens "a");
  // dropping them in every element may join a few names it keeps apart.
  std::wstring identity;
  std::size_t start = 0;
  while (start <= wide->size()) {
    std::size_t end = start;
    while (end < wide->size() && !isSeparator((*wide)[end])) ++end;
    std::size_t last = end;
    while (last > start && ((*wide)[last - 1] == L'.' || (*wide)[last - 1] == L' ')) --last;
    if (start > 0) identity += L'\\';
    identity.append(*wide, start, last - start);
    start = end + 1;
  }
  return toUtf8(identity);
}

Error absolutePath(const std::string& path, std::string& out) {
  // An empty path is the working directory itself, as on POSIX.
  const std::string asked = path.empty() ? std::string(".") : path;
  const std::optional<std::wstring> wide = toWide(asked);
  if (!wide) return systemError("getcwd", path, conversionFailure(path));
  // GetFullPathNameW also resolves "." and "..", and turns "/" into "\".
  std::wstring full;
  if (const DWORD code = fullPathName(*wide, full); code != 0) return systemError("getcwd", path, code);
  // Doubled separators past the root, and a trailing one, are dropped.
  const std::size_t root = full.rfind(L"\\\\", 0) == 0 ? 2 : 0;
  std::wstring cleaned = full.substr(0, root);
  for (std::size_t i = root; i < full.size(); ++i) {
    if (isSeparator(full[i]) && !cleaned.empty() && cleaned.size() > root && isSeparator(cleaned.back())) continue;
    cleaned += isSeparator(full[i]) ? L'\\' : full[i];
  }
  // Keep the separator of a drive root ("C:\").
  if (cleaned.size() > 3 && cleaned.back() == L'\\') cleaned.pop_back();
  out = toUtf8(cleaned);
  return {};
}

bool samePath(const std::string& a, const std::string& b) {
  const std::optional<std::wstring> wideA = toWide(a);
  const std::optional<std::wstring> wideB = toWide(b);
  if (!wideA || !wideB) return a == b;
  if (wideA->size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      wideB->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  // The file system's own folding: ordinal, every letter, not only ASCII.
  return ::CompareStringOrdinal(wideA->data(), static_cast<int>(wideA->size()), wideB->data(),
                                static_cast<int>(wideB->size()), TRUE) == CSTR_EQUAL;
}

NameRules nameRules() { return NameRules::Windows; }

Error windowsFolder(std::string& out) {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0) return systemError("find", "the Windows folder", ::GetLastError());
    // A length past the buffer is the size it needs, its NUL included.
    if (length < folder.size()) {
      folder.resize(length);
      out = toUtf8(folder);
      return {};
    }
    folder.resize(length);
  }
}

}  // namespace platform
