// Files on the Windows platform side: open files, their sizes and removal,
// folders, the exclusive file that is moved into place and the lock file.
//
// Permission modes are ignored on Windows: files get the folder's inherited
// access rights, which is what a player expects of files in the game folder.

#include "platform/windows/internal.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

namespace platform {

namespace windows {

bool isHeld(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

DWORD openHandle(const std::wstring& name, DWORD access, DWORD disposition, HANDLE& out) {
  return retryWhileHeld([&] {
    out = ::CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return out == INVALID_HANDLE_VALUE ? ::GetLastError() : DWORD{0};
  });
}

Error openFile(const std::string& path, DWORD access, DWORD disposition, HANDLE& out) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("open", path, conversionFailure(path));
  if (const DWORD code = openHandle(*name, access, disposition, out); code != 0) {
    return systemError("open", path, code);
  }
  return {};
}

DWORD writeAll(HANDLE handle, const char* data, std::size_t n) {
  while (n > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(handle, data, piece, &done, nullptr)) return ::GetLastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    data += done;
    n -= done;
  }
  return 0;
}

}  // namespace windows

using namespace windows;

namespace {

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Error File::openRead(const std::string& path, File& out) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (Error error = openFile(path, GENERIC_READ, OPEN_EXISTING, handle)) return error;
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(handle);
  out.path_ = path;
  return {};
}

Error File::openReadWrite(const std::string& path, bool truncate, unsigned /*mode*/, File& out) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // OPEN_ALWAYS and a cut to zero, rather than CREATE_ALWAYS, so an existing
  // file keeps its attributes (CREATE_ALWAYS refuses hidden files outright).
  if (Error error = openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, handle)) return error;
  if (truncate && !::SetEndOfFile(handle)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return systemError("truncate", path, code);
  }
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(handle);
  out.path_ = path;
  return {};
}

Error File::createNew(const std::string& path, unsigned /*mode*/, File& out) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (Error error = openFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, handle)) return error;
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(handle);
  out.path_ = path;
  return {};
}

Error File::openAppend(const std::string& path, File& out) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("open", path, conversionFailure(path));
  // Append access alone: the system puts every write at the end of the file.
  const HANDLE handle =
      ::CreateFileW(name->c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemError("open", path, ::GetLastError());
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(handle);
  out.path_ = path;
  return {};
}

Error File::size(std::int64_t& out) const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(asHandle(handle_), &size)) return systemError("stat", path_, ::GetLastError());
  out = size.QuadPart;
  return {};
}

Error File::seek(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(asHandle(handle_), to, nullptr, FILE_BEGIN)) {
    return systemError("seek", path_, ::GetLastError());
  }
  return {};
}

Error File::read(char* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  DWORD done = 0;
  if (!::ReadFile(asHandle(handle_), buffer, piece, &done, nullptr)) {
    return systemError("read", path_, ::GetLastError());
  }
  got = done;
  return {};
}

Error File::readAt(std::int64_t offset, char* buffer, std::size_t n, std::size_t& got) const {
  got = 0;
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  // The offset rides in the OVERLAPPED record; on a handle opened for
  // synchronous use the read still completes before ReadFile returns.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD done = 0;
  if (!::ReadFile(asHandle(handle_), buffer, piece, &done, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return {};
    return systemError("read", path_, code);
  }
  got = done;
  return {};
}

Error File::write(const char* data, std::size_t n) {
  if (const DWORD code = writeAll(asHandle(handle_), data, n); code != 0) return systemError("write", path_, code);
  return {};
}

Error File::truncate(std::int64_t length) {
  // SetEndOfFile cuts at the file pointer; the position is put back afterwards
  // so that truncating does not move later reads and writes.
  const HANDLE handle = asHandle(handle_);
  LARGE_INTEGER zero{}, here{}, to{};
  to.QuadPart = length;
  if (!::SetFilePointerEx(handle, zero, &here, FILE_CURRENT) || !::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN)) {
    return systemError("truncate", path_, ::GetLastError());
  }
  const BOOL cut = ::SetEndOfFile(handle);
  const DWORD code = ::GetLastError();
  ::SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
  if (!cut) return systemError("truncate", path_, code);
  return {};
}

void File::close() {
  // A handle whose close fails is gone all the same; nothing is left to retry.
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

bool File::isOpen() const { return handle_ != -1; }

Error statPath(const std::string& path) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("stat", path, conversionFailure(path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data)) {
    return systemError("stat", path, ::GetLastError());
  }
  return {};
}

Error regularFileSize(const std::string& path, std::int64_t& out) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("stat", path, conversionFailure(path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data)) {
    return systemError("stat", path, ::GetLastError());
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return systemError("stat", path, ERROR_DIRECTORY);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    out = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return {};
  }
  // The attributes of a link are the link's own; a handle opened through it
  // (without FILE_FLAG_OPEN_REPARSE_POINT) is the target's, as its size is.
  const HANDLE handle = ::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemError("stat", path, ::GetLastError());
  FILE_STANDARD_INFO info{};
  const BOOL read = ::GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info);
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  if (!read) return systemError("stat", path, code);
  if (info.Directory) return systemError("stat", path, ERROR_DIRECTORY);
  out = info.EndOfFile.QuadPart;
  return {};
}

Error removeFile(const std::string& path) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("remove", path, conversionFailure(path));
  const DWORD code = retryWhileHeld([&] { return ::DeleteFileW(name->c_str()) ? DWORD{0} : ::GetLastError(); });
  if (code != 0) return systemError("remove", path, code);
  return {};
}

namespace {

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Removes what is at the path when it is a folder (`folder`) or a file (not
// `folder`), waiting while another program holds it. Nothing there, or
// something of the other kind, is no error and removes nothing; neither is a
// folder that still holds something.
Error removeIfPresent(const std::string& path, bool folder, bool& removed) {
  removed = false;
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("remove", path, conversionFailure(path));
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return isMissing(code) ? Error() : systemError("remove", path, code);
  }
  if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return {};
  // A folder that is another program's working directory is held like a file.
  const DWORD code = retryWhileHeld([&] {
    const BOOL done = folder ? ::RemoveDirectoryW(name->c_str()) : ::DeleteFileW(name->c_str());
    return done ? DWORD{0} : ::GetLastError();
  });
  if (isMissing(code) || (folder && code == ERROR_DIR_NOT_EMPTY)) return {};
  if (code != 0) return systemError("remove", path, code);
  removed = true;
  return {};
}

}  // namespace

Error removeFileIfPresent(const std::string& path, bool& removed) { return removeIfPresent(path, false, removed); }

Error removeEmptyDirectory(const std::string& path, bool& removed) { return removeIfPresent(path, true, removed); }

namespace {

// Length of the part of a path that names a drive, a share or a device and
// cannot be created: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share".
std::size_t rootLength(const std::string& path) {
  std::size_t at = 0;
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == '?' || path[2] == '.') &&
      isSeparator(path[3])) {
    at = 4;
    if (path.compare(at, 4, "UNC\\") == 0) {
      at += 4;
    } else {
      const std::size_t end = path.find_first_of("\\/", at);
      return end == std::string::npos ? path.size() : end;
    }
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    at = 2;
  } else if (path.size() >= 2 && path[1] == ':') {
    return 2;
  } else {
    return 0;
  }
  // Server and share.
  for (int element = 0; element < 2 && at < path.size(); ++element) {
    const std::size_t end = path.find_first_of("\\/", at);
    if (end == std::string::npos) return path.size();
    at = element == 0 ? end + 1 : end;
  }
  return at;
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Error createDirectories(const std::string& path, unsigned /*mode*/) {
  if (path.empty()) return systemError("mkdir", path, ERROR_PATH_NOT_FOUND);
  if (!toWide(path)) return systemError("mkdir", path, conversionFailure(path));
  // Walk forward element by element so each missing parent is made in turn.
  std::size_t end = rootLength(path);
  while (end < path.size()) {
    end = path.find_first_of("\\/", end + 1);
    if (end == std::string::npos) end = path.size();
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || isSeparator(prefix.back())) continue;
    const std::wstring name = *systemPath(prefix);
    if (::CreateDirectoryW(name.c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    if (isDirectory(name)) continue;
    return systemError("mkdir", prefix, code);
  }
  return {};
}

std::string fileSystemName(const std::string& folder) {
  const std::optional<std::wstring> name = systemPath(folder);
  if (!name) return {};
  // Asked through a handle of the folder itself: the volume that holds it,
  // mount points included, answers, and nothing else of the volume (its
  // label, its serial number) needs to be read.
  const HANDLE handle = ::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  wchar_t fileSystem[MAX_PATH + 1] = {};
  const BOOL read = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                                    MAX_PATH + 1);
  ::CloseHandle(handle);
  return read ? toUtf8(fileSystem) : std::string();
}

NewFile probeNewFile(const std::string& path, Error& why) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) {
    why = systemError("create", path, conversionFailure(path));
    return NewFile::Failed;
  }
  // CREATE_NEW: a file that already has the name is never opened, so never
  // removed either.
  const HANDLE handle =
      ::CreateFileW(name->c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    why = systemError("create", path, code);
    return code == ERROR_ACCESS_DENIED ? NewFile::Denied : NewFile::Failed;
  }
  ::CloseHandle(handle);
  retryWhileHeld([&] { return ::DeleteFileW(name->c_str()) ? DWORD{0} : ::GetLastError(); });
  return NewFile::Created;
}

namespace {

// A file's identity: the volume's serial number and the file's ID on it.
// Empty when none can be read or the file system gives none (an ID of zero).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> id{};
  bool known = false;
};

// The 128-bit ID of FileIdInfo where the system has it: the 64-bit index of
// GetFileInformationByHandle is not unique on ReFS. Only a system without
// FileIdInfo (before Windows 8) falls back to that index.
FileIdentity identityOf(HANDLE handle) {
  FileIdentity identity;
  FILE_ID_INFO info{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id.data(), info.FileId.Identifier, identity.id.size());
  } else {
    const DWORD code = ::GetLastError();
    BY_HANDLE_FILE_INFORMATION by{};
    if ((code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) ||
        !::GetFileInformationByHandle(handle, &by)) {
      return identity;
    }
    identity.volume = by.dwVolumeSerialNumber;
    const std::uint64_t index = (static_cast<std::uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
    std::memcpy(identity.id.data(), &index, sizeof index);
  }
  identity.known = std::any_of(identity.id.begin(), identity.id.end(), [](unsigned char b) { return b != 0; });
  return identity;
}

// The file's identity, read through a handle that asks for its attributes
// only: no program's sharing stands in the way of that.
FileIdentity fileIdentity(const std::string& path) {
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return {};
  const HANDLE handle = ::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const FileIdentity identity = identityOf(handle);
  ::CloseHandle(handle);
  return identity;
}

// Files of different sizes are different files; reading the size opens
// nothing. A link's own attributes are not its file's, so links always go on
// to the identity.
bool differentSizes(const std::string& a, const std::string& b) {
  const std::optional<std::wstring> nameA = systemPath(a);
  const std::optional<std::wstring> nameB = systemPath(b);
  if (!nameA || !nameB) return false;
  WIN32_FILE_ATTRIBUTE_DATA first{}, second{};
  if (!::GetFileAttributesExW(nameA->c_str(), GetFileExInfoStandard, &first) ||
      !::GetFileAttributesExW(nameB->c_str(), GetFileExInfoStandard, &second)) {
    return false;
  }
  if ((first.dwFileAttributes | second.dwFileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  return first.nFileSizeHigh != second.nFileSizeHigh || first.nFileSizeLow != second.nFileSizeLow;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  if (differentSizes(a, b)) return false;
  // No identity is no match: the names alone then decide (samePath).
  const FileIdentity first = fileIdentity(a);
  const FileIdentity second = fileIdentity(b);
  return first.known && second.known && first.volume == second.volume && first.id == second.id;
}

Error copyPermissions(const std::string& /*from*/, const std::string& /*to*/) { return {}; }

Error ExclusiveFile::open(const std::string& path, ExclusiveFile& out, bool& held) {
  held = false;
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return systemError("open", path, conversionFailure(path));
  // Sharing nothing: the open fails while any other handle is open, and no
  // other open succeeds while this one lasts.
  const HANDLE handle = ::CreateFileW(name->c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    held = isHeld(code);
    return systemError("open", path, code);
  }
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(handle);
  out.path_ = path;
  return {};
}

Error ExclusiveFile::moveTo(const std::string& to) {
  const std::optional<std::wstring> name = systemPath(to);
  if (!name) return systemError("rename", to, conversionFailure(to));
  // The new name rides at the end of the record.
  const std::size_t bytes = name->size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name->c_str(), bytes + sizeof(wchar_t));
  // A file that is replaced may itself be held for a moment.
  const DWORD code = retryWhileHeld([&] {
    return ::SetFileInformationByHandle(asHandle(handle_), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))
               ? DWORD{0}
               : ::GetLastError();
  });
  if (code != 0) return systemError("rename", path_, code);
  path_ = to;
  return {};
}

void ExclusiveFile::close() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

namespace {

// Whether the folder lists the name: a file pending deletion is still listed
// (until its last handle closes) while it refuses every open.
bool isListed(const std::wstring& name) {
  WIN32_FIND_DATAW data{};
  const HANDLE search = ::FindFirstFileW(name.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

}  // namespace

FileLock::Outcome FileLock::take(const std::string& path, FileLock& out) {
  out.release();
  const std::optional<std::wstring> name = systemPath(path);
  if (!name) return Outcome::Unavailable;
  // Sharing nothing is the lock; the system removes the file once the handle
  // is closed, at release or at the end of the process. The handle is not
  // inherited by the client.
  const auto open = [&] {
    return ::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  };
  // A lock file that the launcher before this one is just letting go stays
  // behind, pending deletion, while some other program (a virus scanner)
  // still has it open; until then it refuses every open with access denied.
  // That is waited out for a short time, so that this launcher does not go on
  // without the lock while the file is still there.
  HANDLE handle = INVALID_HANDLE_VALUE;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + heldFileWait;
  for (;;) {
    handle = open();
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return Outcome::HeldElsewhere;
    if (code != ERROR_ACCESS_DENIED || !isListed(*name) || Clock::now() >= end) return Outcome::Unavailable;
    ::Sleep(20);
  }
  out.handle_ = reinterpret_cast<std::intptr_t>(handle);
  return Outcome::Taken;
}

// The handle shares nothing, so no other program can remove or rename the
// file while the lock is held: the name leads to it for as long.
bool FileLock::isAt(const std::string& /*path*/) const { return handle_ != -1; }

// The lock file that take() holds is lock enough: with no FILE_SHARE_DELETE,
// every open for its removal or renaming fails while the handle lasts, so the
// name leads to the locked file for the whole run and no folder lock is
// needed.
FileLock::Outcome FileLock::takeFolderOf(const std::string& /*path*/, FileLock& out) {
  out.release();
  return Outcome::Unavailable;
}

Error freeSpace(const std::string& folder, std::uint64_t& out) {
  const std::optional<std::wstring> name = systemPath(folder);
  if (!name) return systemError("free space", folder, conversionFailure(folder));
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(name->c_str(), &available, nullptr, nullptr)) {
    return systemError("free space", folder, ::GetLastError());
  }
  out = available.QuadPart;
  return {};
}

void FileLock::release() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

}  // namespace platform
