// Replacing a file whole and renaming one on the Windows platform side: the
// new content is written beside the file and takes its name in one step.

#include "platform/windows/internal.hpp"

namespace platform {

using namespace windows;

namespace {

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryPrefix(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Writes the bytes to a new file and flushes them. `created` tells whether the
// file could be made at all.
Error writeTemporary(const std::string& temporary, const std::wstring& name, std::string_view bytes,
                     DWORD attributes, bool& created) {
  const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
  created = handle != INVALID_HANDLE_VALUE;
  if (!created) return systemError("open", temporary, ::GetLastError());
  Error error;
  if (const DWORD code = writeAll(handle, bytes.data(), bytes.size()); code != 0) {
    error = systemError("write", temporary, code);
  } else if (!::FlushFileBuffers(handle)) {
    error = systemError("sync", temporary, ::GetLastError());
  }
  if (!::CloseHandle(handle) && !error) error = systemError("close", temporary, ::GetLastError());
  return error;
}

// Write-through: the call returns once the rename itself is on the disk.
DWORD moveOver(const std::wstring& from, const std::wstring& to) {
  return retryWhileHeld([&] {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? DWORD{0}
               : ::GetLastError();
  });
}

// ReplaceFileW gives the new content the old file's identity: its access
// rights, attributes, creation time and other streams stay. Where the file
// system cannot replace (some network shares refuse the call), a plain rename
// does it; that also finishes the one failure after which the old file is
// already gone and the new content still waits under its temporary name.
DWORD replaceExisting(const std::wstring& target, const std::wstring& temporary) {
  const DWORD code = retryWhileHeld([&] {
    return ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)
               ? DWORD{0}
               : ::GetLastError();
  });
  if (isHeld(code)) return code;
  if (code != 0) return moveOver(temporary, target);
  // ReplaceFileW takes no write-through flag: the file is flushed, metadata
  // included, under its name. A failure here leaves a whole file either way.
  const HANDLE handle =
      ::CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    ::FlushFileBuffers(handle);
    ::CloseHandle(handle);
  }
  return 0;
}

// The last resort for a file that is writable in a folder that takes no new
// name or allows no rename: cut, write and flush the file itself. Should the
// file be gone after a replace that failed half-way, it is made again.
Error rewriteInPlace(const std::string& path, std::string_view bytes) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (Error error = openFile(path, GENERIC_WRITE, OPEN_ALWAYS, handle)) return error;
  Error error;
  if (!::SetEndOfFile(handle)) {
    error = systemError("truncate", path, ::GetLastError());
  } else if (const DWORD code = writeAll(handle, bytes.data(), bytes.size()); code != 0) {
    error = systemError("write", path, code);
  } else if (!::FlushFileBuffers(handle)) {
    error = systemError("sync", path, ::GetLastError());
  }
  if (!::CloseHandle(handle) && !error) error = systemError("close", path, ::GetLastError());
  return error;
}

}  // namespace

Error replaceFile(const std::string& path, std::string_view bytes, unsigned /*newFileMode*/) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("open", path, conversionFailure(path));

  // Attributes the rewritten file carries over from the old one.
  DWORD keep = FILE_ATTRIBUTE_NORMAL;
  bool exists = false;
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // The read-only attribute is the player's "do not touch": the rename would
    // replace the file regardless, so it is honoured here.
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) {
      return systemError("open", path, ERROR_ACCESS_DENIED);
    }
    // Access rights that forbid writing refuse the rewrite the same way.
    // Asking for the right to delete as well waits out a program that holds
    // the file without letting others replace it: ReplaceFileW would fail at
    // once (and Wine's leaves a stray file behind at every failure).
    HANDLE probe = INVALID_HANDLE_VALUE;
    DWORD code = openHandle(*name, GENERIC_WRITE | DELETE, OPEN_EXISTING, probe);
    if (code == ERROR_ACCESS_DENIED) code = openHandle(*name, GENERIC_WRITE, OPEN_EXISTING, probe);
    if (code != 0) return systemError("open", path, code);
    ::CloseHandle(probe);
    exists = true;
    keep = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (keep == 0) keep = FILE_ATTRIBUTE_NORMAL;
  } else if (const DWORD code = ::GetLastError(); code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    return systemError("stat", path, code);
  }

  const std::string temporary =
      directoryPrefix(path) + "." + baseName(path) + "." + std::to_string(::GetCurrentProcessId()) + ".tmp";
  const std::wstring temporaryName = *systemPath(temporary);
  // A leftover from a process that died with the same id is stale.
  ::DeleteFileW(temporaryName.c_str());

  bool created = false;
  if (Error error = writeTemporary(temporary, temporaryName, bytes, keep, created)) {
    if (created) ::DeleteFileW(temporaryName.c_str());
    // A folder that takes no new name may still let the file itself be written.
    if (!created && exists) return rewriteInPlace(path, bytes);
    return error;
  }
  const DWORD code = exists ? replaceExisting(*name, temporaryName) : moveOver(temporaryName, *name);
  if (code == 0) return {};
  ::DeleteFileW(temporaryName.c_str());
  // Neither replace nor rename is allowed here, but the file may be written.
  if (exists && !isHeld(code)) return rewriteInPlace(path, bytes);
  return systemError("rename", path, code);
}

Error renameFile(const std::string& from, const std::string& to) {
  const std::optional<std::wstring> wideFrom = systemPath(from);
  if (!wideFrom) return systemError("rename", from, conversionFailure(from));
  const std::optional<std::wstring> wideTo = systemPath(to);
  if (!wideTo) return systemError("rename", to, conversionFailure(to));
  // A freshly written launcher is often still open in a virus scanner:
  // moveOver waits for it.
  if (const DWORD code = moveOver(*wideFrom, *wideTo); code != 0) return systemError("rename", from, code);
  return {};
}

}  // namespace platform
