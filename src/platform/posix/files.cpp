// The POSIX side of the platform seam: plain system calls for files and the
// console, libcurl for HTTPS, OpenSSL for digests and signatures, posix_spawn
// for the launch.

#include "platform/platform.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

extern char** environ;

namespace platform {

namespace {

Error systemError(std::string_view operation, const std::string& path, int code) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(code);
  return Error(std::move(text));
}

// Writes every byte, going on after short writes and interrupted calls.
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

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

void prepareStandardStreams() {
  // The lowest free descriptor is the one open() returns, so a closed 0, 1 or
  // 2 is filled in turn; should one of them come out elsewhere, it is moved.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Without O_CLOEXEC: these stand in for the streams a child would inherit.
    int opened;
    do {
      opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

Error writeStderr(std::string_view bytes) {
  const int code = writeAll(STDERR_FILENO, bytes.data(), bytes.size());
  if (code != 0) return systemError("write", "standard error", code);
  return {};
}

int consoleWidth() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

// A terminal stays open after the launcher, so nothing waits for Enter.
ConsoleFacts consoleFacts() { return {}; }

void waitForEnter() {}

LocalTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (::localtime_r(&now, &parts) == nullptr) return {};
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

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

FileLock::Outcome FileLock::take(const std::string& path, FileLock& out) {
  out.release();
  // Close-on-exec, so that the client started at the end does not inherit the
  // lock and keep the next launcher out for as long as it runs.
  const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return Outcome::Unavailable;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int code = errno;
    ::close(fd);
    return code == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
  }
  out.handle_ = fd;
  return Outcome::Taken;
}

// The file stays: removing it would let a launcher that opened it just before
// lock a name that a third one no longer finds.
void FileLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// ---------------------------------------------------------------------------
// The running program
// ---------------------------------------------------------------------------

Error programPath(std::string& out) {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return systemError("readlink", "/proc/self/exe", errno);
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      out = path;
      return {};
    }
    path.resize(path.size() * 2);
  }
}

// ---------------------------------------------------------------------------
// HTTPS
// ---------------------------------------------------------------------------

namespace {

constexpr long kMaxRedirects = 10;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one exchange has seen so far, shared with libcurl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  HttpSink* sink = nullptr;
  int status = 0;            // of the response whose headers are arriving
  bool hasLocation = false;  // that response names a redirect target
  bool responded = false;    // the sink has had onResponse
  bool stopped = false;      // the sink declined the body
  std::string contentRange;  // of the response whose headers are arriving
  Error sinkError;
};

int parseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int status = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// Hands the final response to the sink; false when the sink wants no body.
bool respond(Exchange& exchange) {
  exchange.responded = true;
  long status = exchange.status;
  if (status == 0) curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    length = -1;
  }
  if (!exchange.contentRange.empty()) exchange.sink->onContentRange(exchange.contentRange);
  if (!exchange.sink->onResponse(static_cast<int>(status), static_cast<std::int64_t>(length))) {
    exchange.stopped = true;
    return false;
  }
  return true;
}

// libcurl passes every header line of every response it reads: interim 1xx
// answers and the redirects it follows itself come before the final one.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (exchange.responded) return n;  // trailers after a chunked body
  const std::string_view line(data, n);
  if (startsWithNoCase(line, "http/")) {
    exchange.status = parseStatusLine(line);
    exchange.hasLocation = false;
    exchange.contentRange.clear();
    return n;
  }
  if (startsWithNoCase(line, "content-range:")) {
    std::string_view value = line.substr(14);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    exchange.contentRange = value;
    return n;
  }
  if (startsWithNoCase(line, "location:")) {
    exchange.hasLocation = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  const int status = exchange.status;
  if (status >= 100 && status < 200) return n;
  // libcurl follows every 3xx that names a target (304 included); should it
  // keep one after all, the body callback or the end of the transfer still
  // hands it to the sink.
  if (status >= 300 && status < 400 && exchange.hasLocation) return n;
  return respond(exchange) ? n : 0;
}

std::size_t onBodyBlock(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Only reached when a response that looked like a followed redirect was
  // the final one after all.
  if (!exchange.responded && !respond(exchange)) return 0;
  if (Error error = exchange.sink->onBody(std::string_view(data, n))) {
    exchange.sinkError = std::move(error);
    return 0;
  }
  return n;
}

Error exchangeError(CURL* curl, const std::string& url, CURLcode code, const char* detail) {
  const std::string prefix = "Get \"" + url + "\": ";
  // The two ends of a redirect chain say what happened in the same words on
  // every platform: which target was refused, or that the chain was too long.
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    const char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &target);
    if (target != nullptr) {
      return Error(prefix + "refusing the redirect to \"" + target + "\": the URL is not https");
    }
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return Error(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  std::string text = prefix + curl_easy_strerror(code);
  std::string_view more(detail);
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.remove_suffix(1);
  if (!more.empty() && more != curl_easy_strerror(code)) {
    text += ": ";
    text += more;
  }
  return Error(std::move(text));
}

// Checks the URL before anything is sent, and gives it back in the form the
// request will use: blanks and bytes beyond ASCII percent-encoded.
Error parseUrl(const std::string& url, std::string& out) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error("parse \"" + url + "\": out of memory");
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(parsed, CURLUPART_URL, &text, 0);
  if (code == CURLUE_OK) out = text;
  curl_free(text);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(code));
  return {};
}

}  // namespace

HttpResult httpGet(const HttpRequest& request, HttpSink& sink) {
  std::string url;
  if (Error error = parseUrl(request.url, url)) return {HttpStage::BadRequest, std::move(error)};

  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {HttpStage::BadRequest, Error("Get \"" + request.url + "\": out of memory")};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      return {HttpStage::BadRequest, Error("Get \"" + request.url + "\": out of memory")};
    }
    headers = grown;
  }

  Exchange exchange;
  exchange.curl = curl;
  exchange.sink = &sink;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connectTimeout.count() > 0) {
    // libcurl's connect limit covers the TLS handshake as well.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  }
  if (request.stallTimeout.count() > 0) {
    // Less than a byte a second for the whole span: nothing is arriving. The
    // span counts in whole seconds, at least one.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(request.stallTimeout).count();
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Archives and manifests come only over TLS, redirects included: a
  // redirect to plain http is refused rather than followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is no response of the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBlock);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  const CURLcode code = curl_easy_perform(curl);
  HttpResult result;
  if (code == CURLE_OK) {
    // A response with neither body nor a recognised header end still counts.
    if (!exchange.responded) respond(exchange);
  } else if (exchange.stopped) {
    // The sink asked to stop at the headers: that is how it ends, not a fault.
  } else if (exchange.sinkError) {
    result = {HttpStage::Body, std::move(exchange.sinkError)};
  } else {
    result = {exchange.responded ? HttpStage::Body : HttpStage::BeforeResponse,
              exchangeError(curl, request.url, code, detail)};
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return result;
}

// ---------------------------------------------------------------------------
// Digests: MD5, SHA-256
// ---------------------------------------------------------------------------

namespace {

class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : md_(md), context_(EVP_MD_CTX_new()) {
    // Only an exhausted heap makes these fail, and nothing useful can follow.
    if (context_ == nullptr || EVP_DigestInit_ex(context_, md_, nullptr) != 1) std::abort();
  }
  ~EvpDigest() { EVP_MD_CTX_free(context_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void update(const void* data, std::size_t n) {
    if (n == 0) return;
    if (EVP_DigestUpdate(context_, data, n) != 1) std::abort();
  }

  template <std::size_t N>
  std::array<unsigned char, N> finish() {
    std::array<unsigned char, N> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) std::abort();
    // Start over, so the object can digest another input.
    if (EVP_DigestInit_ex(context_, md_, nullptr) != 1) std::abort();
    return digest;
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* context_;
};

}  // namespace

struct Md5::Impl : EvpDigest {
  Impl() : EvpDigest(EVP_md5()) {}
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;
void Md5::update(const void* data, std::size_t n) { impl_->update(data, n); }
std::array<unsigned char, 16> Md5::finish() { return impl_->finish<16>(); }

struct Sha256::Impl : EvpDigest {
  Impl() : EvpDigest(EVP_sha256()) {}
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
void Sha256::update(const void* data, std::size_t n) { impl_->update(data, n); }
std::array<unsigned char, 32> Sha256::finish() { return impl_->finish<32>(); }

// ---------------------------------------------------------------------------
// ECDSA P-256
// ---------------------------------------------------------------------------

namespace {

// The DER SubjectPublicKeyInfo of a P-256 key is this header and the point.
constexpr unsigned char kP256KeyInfoHeader[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

}  // namespace

bool verifyP256(const std::array<unsigned char, 65>& publicKey, const std::array<unsigned char, 32>& digest,
                const std::array<unsigned char, 64>& signature) {
  std::vector<unsigned char> keyInfo(std::begin(kP256KeyInfoHeader), std::end(kP256KeyInfoHeader));
  keyInfo.insert(keyInfo.end(), publicKey.begin(), publicKey.end());
  const unsigned char* cursor = keyInfo.data();
  OpenSslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(keyInfo.size())));
  if (!key) return false;

  // OpenSSL verifies DER: r and s go back into it.
  OpenSslPtr<ECDSA_SIG> parts(ECDSA_SIG_new());
  if (!parts) return false;
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(parts.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(parts.get(), &der);
  OpenSslPtr<unsigned char> derOwner(der);
  if (derLength <= 0) return false;

  OpenSslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), digest.data(), digest.size()) == 1;
}

// ---------------------------------------------------------------------------
// Game launch
// ---------------------------------------------------------------------------

Error launchGamePlatform(const std::string& executable, const std::string& workingDirectory) {
  posix_spawn_file_actions_t actions;
  if (const int code = posix_spawn_file_actions_init(&actions); code != 0) {
    return systemError("start", executable, code);
  }
  posix_spawnattr_t attributes;
  if (const int code = posix_spawnattr_init(&attributes); code != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return systemError("start", executable, code);
  }
  // The client runs in its own session with no tie to the launcher's console
  // or pipes: whoever waits for the launcher's output must not wait for the
  // game as well.
  // An ignored SIGPIPE would be inherited across exec: the client gets the
  // default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int code = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  if (code == 0) code = posix_spawnattr_setsigdefault(&attributes, &defaults);
  for (int fd = STDIN_FILENO; code == 0 && fd <= STDERR_FILENO; ++fd) {
    code = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  if (code == 0) code = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  if (code == 0) {
    std::string program = executable;
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    code = posix_spawn(&child, executable.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return systemError("start", executable, code);
  return {};
}

// ---------------------------------------------------------------------------
// Elevation
// ---------------------------------------------------------------------------

bool isElevated() { return ::geteuid() == 0; }

// There is no elevation prompt to ask through: a folder the user cannot write
// stays so, and its downloads fail with the system's reason.
bool canStartElevated() { return false; }

Error startElevated(const std::string& program, const std::string&, const std::string&) {
  return Error("start " + program + " elevated: not possible on this system");
}

}  // namespace platform
