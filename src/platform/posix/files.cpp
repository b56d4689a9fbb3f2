// The POSIX file system: plain system calls for files, folders, renames and
// locks.

#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/internal.hpp"

namespace platform {

namespace posix {

int writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return 0;
}

}  // namespace posix

using posix::systemError;
using posix::writeAll;

namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string parentDirectory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drops "." and empty elements and lets ".." cancel the element before it;
// ".." at the root stays at the root.
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string_view> elements;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  if (elements.empty()) return "/";
  std::string out;
  for (const std::string_view element : elements) {
    out += '/';
    out += element;
  }
  return out;
}

}  // namespace

char pathSeparator() { return '/'; }

std::string pathIdentity(const std::string& path) { return path; }

Error File::openRead(const std::string& path, File& out) {
  const int fd = openRetrying(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return systemError("open", path, errno);
  out.close();
  out.handle_ = fd;
  out.path_ = path;
  return {};
}

Error File::openReadWrite(const std::string& path, bool truncate, unsigned mode, File& out) {
  const int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0);
  const int fd = openRetrying(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return systemError("open", path, errno);
  out.close();
  out.handle_ = fd;
  out.path_ = path;
  return {};
}

Error File::createNew(const std::string& path, unsigned mode, File& out) {
  const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return systemError("open", path, errno);
  out.close();
  out.handle_ = fd;
  out.path_ = path;
  return {};
}

Error File::openAppend(const std::string& path, File& out) {
  const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return systemError("open", path, errno);
  out.close();
  out.handle_ = fd;
  out.path_ = path;
  return {};
}

Error File::size(std::int64_t& out) const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) return systemError("stat", path_, errno);
  out = status.st_size;
  return {};
}

Error File::seek(std::int64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return systemError("seek", path_, errno);
  }
  return {};
}

Error File::read(char* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t done = ::read(static_cast<int>(handle_), buffer, n);
    if (done >= 0) {
      got = static_cast<std::size_t>(done);
      return {};
    }
    if (errno != EINTR) return systemError("read", path_, errno);
  }
}

Error File::readAt(std::int64_t offset, char* buffer, std::size_t n, std::size_t& got) const {
  got = 0;
  for (;;) {
    const ssize_t done = ::pread(static_cast<int>(handle_), buffer, n, static_cast<off_t>(offset));
    if (done >= 0) {
      got = static_cast<std::size_t>(done);
      return {};
    }
    if (errno != EINTR) return systemError("read", path_, errno);
  }
}

Error File::write(const char* data, std::size_t n) {
  const int code = writeAll(static_cast<int>(handle_), data, n);
  if (code != 0) return systemError("write", path_, code);
  return {};
}

Error File::truncate(std::int64_t length) {
  int result;
  do {
    result = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return systemError("truncate", path_, errno);
  return {};
}

void File::close() {
  // A close that fails has still released the descriptor; there is nothing
  // left to retry.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool File::isOpen() const { return handle_ >= 0; }

Error statPath(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path, errno);
  return {};
}

Error regularFileSize(const std::string& path, std::int64_t& out) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(status.st_mode)) return systemError("stat", path, EISDIR);
  out = static_cast<std::int64_t>(status.st_size);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return {};
}

Error removeFileIfPresent(const std::string& path, bool& removed) {
  removed = false;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return systemError("remove", path, errno);
  }
  if (S_ISDIR(status.st_mode)) return {};
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return systemError("remove", path, errno);
  }
  removed = true;
  return {};
}

Error removeEmptyDirectory(const std::string& path, bool& removed) {
  removed = false;
  if (::rmdir(path.c_str()) == 0) {
    removed = true;
    return {};
  }
  const int code = errno;
  // Not empty is ENOTEMPTY or EEXIST, as the system chooses; a file or a
  // link in the folder's place is ENOTDIR.
  if (code == ENOENT || code == ENOTDIR || code == ENOTEMPTY || code == EEXIST) return {};
  return systemError("remove", path, code);
}

Error createDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return systemError("mkdir", path, ENOENT);
  // Walk forward element by element so each missing parent is made in turn.
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int code = errno;
    struct stat status {};
    if (code == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    return systemError("mkdir", prefix, code == EEXIST ? ENOTDIR : code);
  }
  return {};
}

namespace {

// Fsyncing the directory makes the rename itself durable; a file system that
// cannot sync directories has nothing more to offer, so its refusal is ignored.
void syncDirectory(const std::string& directory) {
  const int fd = openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Follows symbolic links to the file they finally name, which need not exist
// yet. A link's relative target counts from the link's own folder.
Error resolveLinks(const std::string& path, std::string& out) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      out = current;
      return {};
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return systemError("readlink", current, errno);
    target.resize(static_cast<std::size_t>(length));
    if (target.empty() || target.front() != '/') {
      const std::size_t slash = current.find_last_of('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return systemError("open", path, ELOOP);
}

// The existing file's owner and permission bits, which the new content keeps.
struct Keep {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

Error writeTemporary(const std::string& temporary, std::string_view bytes, const Keep& keep, int& openError) {
  openError = 0;
  const int fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, keep.mode);
  if (fd < 0) {
    openError = errno;
    return systemError("open", temporary, errno);
  }
  Error error;
  // Only a privileged process may give a file away: for anyone else the
  // file stays theirs. The owner goes first, as it may clear set-id bits.
  if (keep.exists && ::fchown(fd, keep.owner, keep.group) != 0 && errno != EPERM) {
    error = systemError("chown", temporary, errno);
  } else if (keep.exists && ::fchmod(fd, keep.mode) != 0) {
    error = systemError("chmod", temporary, errno);
  } else if (const int code = writeAll(fd, bytes.data(), bytes.size()); code != 0) {
    error = systemError("write", temporary, code);
  } else if (::fsync(fd) != 0) {
    error = systemError("sync", temporary, errno);
  }
  if (::close(fd) != 0 && !error) error = systemError("close", temporary, errno);
  return error;
}

// For a folder that takes no new file: the file itself is cut and written.
// A failure part way leaves it torn, which the rename never would.
Error rewriteInPlace(const std::string& path, std::string_view bytes) {
  const int fd = openRetrying(path.c_str(), O_WRONLY | O_TRUNC, 0);
  if (fd < 0) return systemError("open", path, errno);
  Error error;
  if (const int code = writeAll(fd, bytes.data(), bytes.size()); code != 0) {
    error = systemError("write", path, code);
  } else if (::fsync(fd) != 0) {
    error = systemError("sync", path, errno);
  }
  if (::close(fd) != 0 && !error) error = systemError("close", path, errno);
  return error;
}

}  // namespace

Error replaceFile(const std::string& link, std::string_view bytes, unsigned newFileMode) {
  // A link stays as the player made it; what it names gets the new content.
  std::string path;
  if (Error error = resolveLinks(link, path)) return error;

  Keep keep;
  keep.mode = static_cast<mode_t>(newFileMode);
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    keep = {true, status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777)};
    // Root may open any file for writing, so the permission bits themselves
    // decide: a file that nobody may write is not rewritten.
    if ((keep.mode & 0222) == 0) return systemError("open", path, EACCES);
    const int fd = openRetrying(path.c_str(), O_WRONLY, 0);
    if (fd < 0) return systemError("open", path, errno);
    ::close(fd);
  } else if (errno != ENOENT) {
    return systemError("stat", path, errno);
  }

  const std::string directory = parentDirectory(path);
  const std::size_t slash = path.find_last_of('/');
  const std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                                "." + baseName(path) + "." + std::to_string(::getpid()) + ".tmp";
  // A leftover from a process that died with the same id is stale.
  ::unlink(temporary.c_str());

  int openError = 0;
  if (Error error = writeTemporary(temporary, bytes, keep, openError)) {
    // A folder without write permission, or one marked immutable, refuses
    // the new name; the file in it may still be written.
    if (keep.exists && (openError == EACCES || openError == EPERM)) return rewriteInPlace(path, bytes);
    ::unlink(temporary.c_str());
    return error;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return systemError("rename", path, code);
  }
  syncDirectory(directory);
  return {};
}

Error absolutePath(const std::string& path, std::string& out) {
  if (!path.empty() && path.front() == '/') {
    out = cleanAbsolute(path);
    return {};
  }
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return systemError("getcwd", path, errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  out = cleanAbsolute(cwd + "/" + path);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from, errno);
  return {};
}

bool samePath(const std::string& a, const std::string& b) { return a == b; }

NameRules nameRules() { return NameRules::Posix; }

std::string fileSystemName(const std::string& folder) {
  // The magic number of Linux's FAT drivers (vfat, msdos); which FAT it is
  // does not matter, each keeps a file's size in 32 bits.
  constexpr long kMsdosMagic = 0x4d44;
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return {};
  return static_cast<long>(info.f_type) == kMsdosMagic ? "FAT" : "";
}

NewFile probeNewFile(const std::string& path, Error& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    why = systemError("create", path, code);
    return code == EACCES || code == EPERM || code == EROFS ? NewFile::Denied : NewFile::Failed;
  }
  ::close(fd);
  ::unlink(path.c_str());
  return NewFile::Created;
}

Error windowsFolder(std::string& out) {
  out.clear();
  return {};
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Error copyPermissions(const std::string& from, const std::string& to) {
  struct stat status {};
  if (::stat(from.c_str(), &status) != 0) return systemError("stat", from, errno);
  if (::chmod(to.c_str(), status.st_mode & 07777) != 0) return systemError("chmod", to, errno);
  return {};
}

Error ExclusiveFile::open(const std::string& path, ExclusiveFile& out, bool& held) {
  held = false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("open", path, errno);
  out.close();
  out.handle_ = 0;  // nothing is open: the file is only named
  out.path_ = path;
  return {};
}

Error ExclusiveFile::moveTo(const std::string& to) {
  if (::rename(path_.c_str(), to.c_str()) != 0) return systemError("rename", path_, errno);
  path_ = to;
  return {};
}

void ExclusiveFile::close() { handle_ = -1; }

namespace {

// Locks what `fd` opened, which then belongs to `handle`; a descriptor that
// failed to open, or takes no lock, is Unavailable. flock rather than fcntl's
// record locks: a lock of flock belongs to the open file description, so
// closing some other descriptor of the same file leaves it alone, and it
// takes a folder opened for reading only.
FileLock::Outcome lockOpened(int fd, std::intptr_t& handle) {
  if (fd < 0) return FileLock::Outcome::Unavailable;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int code = errno;
    ::close(fd);
    return code == EWOULDBLOCK ? FileLock::Outcome::HeldElsewhere : FileLock::Outcome::Unavailable;
  }
  handle = fd;
  return FileLock::Outcome::Taken;
}

}  // namespace

FileLock::Outcome FileLock::take(const std::string& path, FileLock& out) {
  out.release();
  // Close-on-exec, so that the client started at the end does not inherit the
  // lock and keep the next launcher out for as long as it runs.
  return lockOpened(openRetrying(path.c_str(), O_RDWR | O_CREAT, 0644), out.handle_);
}

// A lock on the folder outlasts whatever happens to the names in it: the lock
// file removed, or another file put in its place. A folder renamed keeps its
// lock, so a launcher started in it under the new name finds it held. Where the file system takes no lock on a folder (NFS emulates
// flock with record locks, and an exclusive one needs a file open for
// writing, which a folder never is), the lock file alone does the work.
FileLock::Outcome FileLock::takeFolderOf(const std::string& path, FileLock& out) {
  out.release();
  const std::string folder = parentDirectory(path);
  return lockOpened(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0), out.handle_);
}

bool FileLock::isAt(const std::string& path) const {
  if (handle_ < 0) return false;
  struct stat held {}, named {};
  if (::fstat(static_cast<int>(handle_), &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Error freeSpace(const std::string& folder, std::uint64_t& out) {
  struct statvfs status {};
  if (::statvfs(folder.c_str(), &status) != 0) return systemError("statvfs", folder, errno);
  out = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
  return {};
}

// The file stays: removing it would let a launcher that opened it just before
// lock a name that a third one no longer finds.
void FileLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace platform
