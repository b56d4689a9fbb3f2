#pragma once

// Everything that differs between Windows and POSIX. CMake compiles exactly one
// side: the files of posix/ or those of windows/, one concern each. All texts
// are UTF-8; the Windows side converts at every system call.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

// A local wall-clock time, as the platform reads it.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

// Which entry names a file system can store as they are. Windows refuses some
// characters, keeps device names for its devices and drops dots and blanks at
// the end of a name; POSIX stores every name but "." and "..".
enum class NameRules { Posix, Windows };

namespace platform {

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

// Called first thing in main. Gives every standard stream that is closed a
// harmless stand-in, so that no file the launcher opens takes its place, and
// makes a write to a reader that has gone fail like any other write instead
// of ending the process.
void prepareStandardStreams();

// Writes the bytes to standard error in one write (a real Windows console
// receives them as UTF-16).
Error writeStderr(std::string_view bytes);

// Columns of the visible window of the console attached to standard output;
// 80 when standard output is no console or the width cannot be read.
int consoleWidth();

LocalTime localNow();

// What the end of a run needs to know of the console it runs in.
struct ConsoleFacts {
  // The console window closes when its last process exits (Windows); a
  // terminal outlives the programs it runs (POSIX).
  bool windowClosesWithLastProcess = false;
  // Processes attached to the console, this one included; 0 when there is no
  // console or the count cannot be read.
  unsigned processesOnConsole = 0;
  bool inputIsConsole = false;  // standard input reads the console's keys
  bool errorIsConsole = false;  // standard error writes to the console
};
ConsoleFacts consoleFacts();

// Discards the keys typed so far, then reads the console's input until a
// line ends (Enter), or until the input ends or fails. The console's modes
// stay as the player has them.
void waitForEnter();

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

char pathSeparator();

// The form under which the file system tells relative paths apart: two paths
// that name the same file have the same identity (a few that name different
// files may share one too). On Windows letter case does not count, nor do dots
// and blanks at the end of an element; on POSIX every byte counts.
std::string pathIdentity(const std::string& path);

// An open file, closed when it goes out of scope.
class File {
 public:
  File() = default;
  File(File&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Error openRead(const std::string& path, File& out);
  // Opens for reading and writing, creating the file with the permission bits
  // `mode` (as the platform applies them) when it is missing. With truncate the
  // file is cut to zero length; otherwise its bytes stay.
  static Error openReadWrite(const std::string& path, bool truncate, unsigned mode, File& out);
  // Creates the file, for reading and writing, only where nothing has its
  // name: an existing file, or a link under the name, is a failure and is
  // never followed.
  static Error createNew(const std::string& path, unsigned mode, File& out);
  // Opens for writing at the end, creating the file when missing: every
  // write lands after what the file holds, whoever else appends to it. Does
  // not wait for a file that another program holds.
  static Error openAppend(const std::string& path, File& out);

  Error size(std::int64_t& out) const;
  Error seek(std::int64_t offset);
  // Reads up to n bytes at the current position; got is 0 at the end.
  Error read(char* buffer, std::size_t n, std::size_t& got);
  // Reads up to n bytes at the offset, leaving the current position alone
  // where the platform can (several threads may read one file this way at
  // once); got is 0 at the end.
  Error readAt(std::int64_t offset, char* buffer, std::size_t n, std::size_t& got) const;
  // Writes all n bytes at the current position.
  Error write(const char* data, std::size_t n);
  Error truncate(std::int64_t length);
  void close();
  bool isOpen() const;

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Succeeds when the status of the path can be read (it exists).
Error statPath(const std::string& path);
// The size of the regular file at the path, from its status alone; fails for
// anything else (a folder, a missing file).
Error regularFileSize(const std::string& path, std::int64_t& out);
Error removeFile(const std::string& path);
// Creates the directory and its missing parents; an existing one is fine.
Error createDirectories(const std::string& path, unsigned mode);
// Removes the file when one is there: nothing there (nor a folder on the way)
// is no failure, and a folder at the path stays. `removed` tells whether a
// file went. A file that another program holds is waited for, as by
// removeFile.
Error removeFileIfPresent(const std::string& path, bool& removed);
// Removes the folder when it is empty. One that is missing, still holds
// something, or is no folder stays without failure; `removed` tells whether it
// went. A folder that another program holds is waited for, as a file is.
Error removeEmptyDirectory(const std::string& path, bool& removed);
// Replaces the whole content of the file without ever leaving it torn: the
// bytes go to a file beside it that is then renamed over it. An existing file
// keeps its permission bits and, where the process may set them, its owner;
// one that is read-only refuses the rewrite; a new file gets `newFileMode`. A
// symbolic link stays and its target is replaced. When the folder takes no
// new file but the file itself is writable, the file is rewritten in place.
Error replaceFile(const std::string& path, std::string_view bytes, unsigned newFileMode);
// The path made absolute against the working directory, and cleaned.
Error absolutePath(const std::string& path, std::string& out);
// Gives the file a new name, replacing a file that already has that name. A
// running program's file may be renamed, though it may not be written.
Error renameFile(const std::string& from, const std::string& to);
// Whether two absolute paths name the same file by the file system's rule for
// names: byte for byte on POSIX, letter case ignored on Windows.
bool samePath(const std::string& a, const std::string& b);
// Whether two paths lead to one and the same existing file, by the identity
// the file system gives it (device and inode; volume serial number and file
// ID), however they spell it: links, short names, junctions and mapped drives
// included. False when either cannot be looked at.
bool sameFile(const std::string& a, const std::string& b);
// Gives `to` the permission bits of `from`. Windows files have none: nothing
// to do there.
Error copyPermissions(const std::string& from, const std::string& to);

// A file opened in order to move it, which no other program may open for as
// long as this lasts (on Windows: opened for deletion, sharing nothing). POSIX
// has no such holds: there the file is only named, and moving it is a rename.
class ExclusiveFile {
 public:
  ExclusiveFile() = default;
  ExclusiveFile(ExclusiveFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~ExclusiveFile() { close(); }
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // `held` tells whether the failure is another program's open handle, which
  // goes away in time.
  static Error open(const std::string& path, ExclusiveFile& out, bool& held);
  // Gives the file the name `to`, replacing a file of that name; the file
  // stays held under its new name until close.
  Error moveTo(const std::string& to);
  void close();

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// An exclusive lock on a file, which the system drops when the process ends,
// however it ends. The file is made when missing.
class FileLock {
 public:
  enum class Outcome {
    Taken,
    HeldElsewhere,  // another process holds the lock
    Unavailable,    // the file cannot be made or opened, or takes no lock
  };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  static Outcome take(const std::string& path, FileLock& out);
  // An exclusive lock on the folder that holds `path`, rather than on a file
  // in it: no removal or replacement of a name inside the folder undoes it.
  // POSIX locks the folder's own descriptor, where the file system allows
  // it. Windows takes none (Unavailable) and needs none: a file that take()
  // holds there can be neither removed nor renamed while the lock lasts.
  static Outcome takeFolderOf(const std::string& path, FileLock& out);
  // Whether the path still names the locked file (by its identity): a file
  // removed, or replaced, under the name leaves the lock on a file that no
  // other launcher finds.
  bool isAt(const std::string& path) const;
  void release();
  bool taken() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;
};

// The rules for names that the platform's file systems impose.
NameRules nameRules();

// The bytes free for this process on the volume that holds the folder.
Error freeSpace(const std::string& folder, std::uint64_t& out);

// The name of the file system that holds the folder ("NTFS", "FAT32", ...);
// empty when it cannot be read. On Linux a FAT volume (vfat, msdos) reads as
// "FAT" and every other file system as empty.
std::string fileSystemName(const std::string& folder);

// Whether a new file can be made at `path`: the file is created, only when no
// file has that name, and removed at once.
enum class NewFile { Created, Denied, Failed };
NewFile probeNewFile(const std::string& path, Error& why);

// The Windows folder (GetWindowsDirectoryW); empty on POSIX.
Error windowsFolder(std::string& out);

// ---------------------------------------------------------------------------
// The running program
// ---------------------------------------------------------------------------

// Called first thing in main, before any library is loaded. On Windows every
// library that the process loads from then on, the ones the system loads on
// its behalf included, comes from the system folder only, never from the
// program's own folder or the working directory (where a game folder may hold
// a planted DLL). Nothing to do on POSIX.
void restrictLibrarySearch();

// Whether a rename may replace the running program's file in one step (POSIX)
// or the running file must first be renamed aside (Windows).
bool renameReplacesRunningProgram();

// The absolute path of the running program's file (on Windows in its long
// form, whatever short names it was started by). On Linux it follows the file
// when it is renamed, so take it before anything moves it.
Error programPath(std::string& out);

// ---------------------------------------------------------------------------
// HTTPS
// ---------------------------------------------------------------------------

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit for the whole exchange: connect, TLS, redirects, headers and body.
  // Zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for connecting plus the TLS handshake, for each connection made.
  // Zero means the client's default.
  std::chrono::milliseconds connectTimeout{0};
  // The exchange fails once the server has sent nothing for this long, while
  // the answer or its body is awaited. Zero means no such limit.
  std::chrono::milliseconds stallTimeout{0};
};

// What a server says identifies the version of the file it answers with: its
// ETag and Last-Modified headers, as it wrote them; empty where it sent none.
// A file changed on the server gets new ones; a file left alone keeps them.
struct HttpValidators {
  std::string etag;
  std::string lastModified;

  bool empty() const { return etag.empty() && lastModified.empty(); }
  bool operator==(const HttpValidators&) const = default;
};

// Receives the response as it arrives.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The final response's headers are in (after any redirects). contentLength
  // is -1 when the response declares none. Return false to stop before the body.
  virtual bool onResponse(int status, std::int64_t contentLength) = 0;
  // The final response's Content-Range header, when it carries one; comes
  // just before onResponse.
  virtual void onContentRange(std::string_view /*value*/) {}
  // The final response's validators, when it carries either; comes just
  // before onResponse.
  virtual void onValidators(const HttpValidators& /*validators*/) {}
  // A block of the body. A failure stops the transfer; it comes back as the
  // exchange's error, at the Body stage.
  virtual Error onBody(std::string_view block) = 0;
};

enum class HttpStage {
  Done,            // the body was read to its end, or the sink stopped at the headers
  BadRequest,      // the request could not be built (the URL does not parse)
  BeforeResponse,  // no final response arrived: connection, TLS, time limit, redirects
  Body,            // the response arrived but its body could not be read whole
};

struct HttpResult {
  HttpStage stage = HttpStage::Done;
  Error error;
};

// Sends one GET request. Redirects are followed (at most 10, https only),
// certificates are checked against the system's trust store, proxies are the
// system's. A body shorter than its declared length is a Body failure.
HttpResult httpGet(const HttpRequest& request, HttpSink& sink);

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t n);
  std::array<unsigned char, 16> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// SHA-256 and ECDSA P-256 (release signatures)
// ---------------------------------------------------------------------------

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  std::array<unsigned char, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `signature` (r then s, 32 big-endian bytes each) is a valid ECDSA
// P-256 signature of `digest` by `publicKey` (0x04, X, Y). A key that is no
// point of the curve verifies nothing.
bool verifyP256(const std::array<unsigned char, 65>& publicKey, const std::array<unsigned char, 32>& digest,
                const std::array<unsigned char, 64>& signature);

// ---------------------------------------------------------------------------
// Game launch
// ---------------------------------------------------------------------------

// Starts the executable with `workingDirectory` as its working directory and
// does not wait for it. On Windows through the shell with the verb "runas".
Error launchGamePlatform(const std::string& executable, const std::string& workingDirectory);

// ---------------------------------------------------------------------------
// Elevation
// ---------------------------------------------------------------------------

// Whether the process runs with elevated rights (an administrator's full
// token on Windows; root on POSIX).
bool isElevated();

// Whether the platform can start a program elevated: Windows asks the player
// through the elevation prompt; POSIX has no such prompt.
bool canStartElevated();

// What the security of the game folder says about writing into it, for the
// decision whether an elevated launcher would be allowed what this one is not.
struct FolderAccess {
  // The folder lies on a network share: the server decides, and an
  // administrator's token on this machine changes nothing.
  bool network = false;
  // The folder's security denies this process's user a new file in it, or a
  // write to `file` where that exists.
  bool deniedToUser = false;
  // The same check passes for the user's administrator token (Windows' linked
  // token); true when that cannot be known.
  bool allowedToAdministrator = true;
};
FolderAccess folderAccess(const std::string& folder, const std::string& file);

// Whether a file operation of this process has failed because access was
// denied (on Windows ERROR_ACCESS_DENIED, on POSIX EACCES or EPERM).
bool accessWasDenied();

// Starts `program` elevated with the parameters and the working directory,
// the elevation prompt owned by the console window, and returns once the
// process has started. A declined prompt is an error ("The operation was
// canceled by the user").
Error startElevated(const std::string& program, const std::string& parameters, const std::string& workingDirectory);

}  // namespace platform
