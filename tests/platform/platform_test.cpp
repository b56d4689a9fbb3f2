/*
 * Exercises the POSIX platform layer end to end: file handles, whole-file replacement, folders,
 * paths, console streams, MD5, starting the client and HTTP failures. Each Error the calls return
 * is false on success, and its message reads as the operation, the path and the system's reason.
 * The PlatformFiles fixture gives each test a private temporary folder, and scoped helpers change
 * process or folder state only for a block: UmaskScope, NoNewNames and SilentListener. Tests that
 * swap the standard descriptors restore them before asserting, so test output still reaches the
 * real streams.
 */
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed with everything in it afterwards.
class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing six X in place, so it needs a writable buffer;
    // std::string::data() gives one. On success the buffer holds the folder that was made.
    std::string pattern = (fs::temp_directory_path() / "platform-test-XXXXXX").string();
    // A failed ASSERT in SetUp ends the test before dir_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner full rights on the top folder first, so remove_all can delete its entries
    // even if a test left it read-only. The error_code overloads keep cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  // Names may hold slashes, such as "bin/client", which give nested paths under the test folder.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  static std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Drops the file type bits and keeps permissions plus setuid, setgid and sticky, so results
  // compare directly with literals such as 0644.
  static unsigned modeOf(const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  // A stand-in client at bin/client/client.sh that runs the shell commands.
  std::string writeClientScript(const std::string& commands) const {
    // createDirectories returns an empty Error on success, so EXPECT_FALSE means it worked.
    EXPECT_FALSE(platform::createDirectories(path("bin/client"), 0755));
    const std::string script = path("bin/client/client.sh");
    // writeText makes no file executable; the chmod below adds the execute bits that
    // launchGamePlatform needs.
    writeText(script, "#!/bin/sh\n" + commands);
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
  }
  // Waits up to 5 s for the file a started client writes last.
  static bool waitForFile(const std::string& file) {
    // Polls 100 times at 50 ms, which is the 5 s limit.
    for (int i = 0; i < 100 && !fs::exists(file); ++i) ::usleep(50 * 1000);
    return fs::exists(file);
  }
  // directory_iterator gives no fixed order, so callers compare single entries directly and sort
  // longer lists.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// Sets the process umask for the length of a scope.
class UmaskScope {
 public:
  // umask returns the previous mask, which the destructor puts back. The mask is process-wide, not
  // per thread.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(PlatformFiles, OpenReadOfMissingFileNamesOperationPathAndReason) {
  platform::File file;
  const std::string missing = path("game.json");
  // A missing file must give a truthy Error and leave the File closed.
  const Error error = platform::File::openRead(missing, file);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(file.isOpen());
}

TEST_F(PlatformFiles, OpenReadWriteKeepsBytesUnlessTruncating) {
  const std::string name = path("archive.zip");
  writeText(name, "0123456789");
  {
    platform::File file;
    // With truncate false the ten existing bytes stay, and writing after seek(10) appends.
    ASSERT_FALSE(platform::File::openReadWrite(name, false, 0666, file));
    std::int64_t size = -1;
    ASSERT_FALSE(file.size(size));
    EXPECT_EQ(size, 10);
    ASSERT_FALSE(file.seek(10));
    ASSERT_FALSE(file.write("abc", 3));
    ASSERT_FALSE(file.seek(2));
    char buffer[16];
    std::size_t got = 0;
    // The 16-byte buffer is larger than the 11 bytes left after offset 2, so one read is expected
    // to return all of them.
    ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "23456789abc");
    // At end of file read reports no error and sets got to 0.
    ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(readText(name), "0123456789abc");
  {
    platform::File file;
    // With truncate true the same file opens empty, and the change is visible on disk once the
    // block closes it.
    ASSERT_FALSE(platform::File::openReadWrite(name, true, 0666, file));
    std::int64_t size = -1;
    ASSERT_FALSE(file.size(size));
    EXPECT_EQ(size, 0);
  }
  EXPECT_EQ(readText(name), "");
}

TEST_F(PlatformFiles, OpenReadWriteCreatesWithModeUnderUmask) {
  UmaskScope mask(022);
  platform::File file;
  // The file is new, so its mode is 0666 with the 022 mask removed: 0644.
  ASSERT_FALSE(platform::File::openReadWrite(path("new.zip"), false, 0666, file));
  EXPECT_EQ(modeOf(path("new.zip")), 0644u);
}

TEST_F(PlatformFiles, TruncateAndMoveKeepTheDescriptor) {
  const std::string name = path("data.bin");
  platform::File file;
  ASSERT_FALSE(platform::File::openReadWrite(name, false, 0644, file));
  ASSERT_FALSE(file.write("hello world", 11));
  // The file shrinks from 11 bytes to 5 through the open handle.
  ASSERT_FALSE(file.truncate(5));
  // After the move the source must report closed, so its destructor cannot close the descriptor
  // that moved has taken over.
  platform::File moved(std::move(file));
  EXPECT_FALSE(file.isOpen());
  ASSERT_TRUE(moved.isOpen());
  std::int64_t size = -1;
  ASSERT_FALSE(moved.size(size));
  EXPECT_EQ(size, 5);
  moved.close();
  EXPECT_FALSE(moved.isOpen());
  EXPECT_EQ(readText(name), "hello");
}

TEST_F(PlatformFiles, StatAndRemove) {
  const std::string name = path("a.zip");
  // statPath returns an error for a missing path and none once the file exists.
  EXPECT_TRUE(platform::statPath(name));
  writeText(name, "x");
  EXPECT_FALSE(platform::statPath(name));
  EXPECT_FALSE(platform::removeFile(name));
  EXPECT_TRUE(platform::statPath(name));
  // A second removal fails and names the operation and the path.
  const Error again = platform::removeFile(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "remove " + name + ": No such file or directory");
}

TEST_F(PlatformFiles, TheFolderProbeMakesANewFileOnlyAndLeavesNone) {
  Error why;
  // probeNewFile must create the name and then remove it again; the test reports why on failure.
  EXPECT_EQ(platform::probeNewFile(path("probe"), why), platform::NewFile::Created) << why.message();
  EXPECT_FALSE(fs::exists(dir_ / "probe"));

  writeText(path("probe"), "a file of the game");
  // An existing name is not overwritten: the result is Failed with EEXIST text, and the file keeps
  // its bytes.
  EXPECT_EQ(platform::probeNewFile(path("probe"), why), platform::NewFile::Failed);
  EXPECT_EQ(why.message(), "create " + path("probe") + ": File exists");
  EXPECT_EQ(readText(path("probe")), "a file of the game");

  // A folder that refuses new files; root writes it all the same.
  fs::create_directories(dir_ / "locked");
  // Read and search without write means names inside can be looked up but not created.
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const platform::NewFile locked = platform::probeNewFile(path("locked/probe"), why);
  // Write permission comes back before any expectation, because TearDown only restores the top
  // folder.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  // Root ignores permission bits, so the expected outcome depends on the effective user.
  EXPECT_EQ(locked, ::geteuid() == 0 ? platform::NewFile::Created : platform::NewFile::Denied);
  EXPECT_FALSE(fs::exists(dir_ / "locked" / "probe"));
}

TEST(PlatformElevation, PosixHasNoWindowsFolderNorElevationPrompt) {
  std::string windows = "left over";
  // windowsFolder succeeds on POSIX and also clears any earlier content of its output.
  EXPECT_FALSE(platform::windowsFolder(windows));
  EXPECT_EQ(windows, "");
  EXPECT_FALSE(platform::canStartElevated());
  // startElevated always fails here, while isElevated reflects the effective user id.
  EXPECT_TRUE(platform::startElevated("/bin/true", "", "/"));
  EXPECT_EQ(platform::isElevated(), ::geteuid() == 0);
  EXPECT_EQ(platform::nameRules(), NameRules::Posix);
  // A tmpfs or ext4 folder is no FAT volume.
  EXPECT_EQ(platform::fileSystemName(fs::temp_directory_path().string()), "");
}

TEST_F(PlatformFiles, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  const std::string deep = path("bin/client/data");
  ASSERT_FALSE(platform::createDirectories(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  // Existing folders, with or without a trailing slash, count as success.
  EXPECT_FALSE(platform::createDirectories(deep, 0755));
  EXPECT_FALSE(platform::createDirectories(deep + "/", 0755));

  writeText(path("file"), "x");
  // Creation stops at the first component that is a file, and the error names that component
  // rather than the full path.
  const Error blocked = platform::createDirectories(path("file/sub"), 0755);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.message(), "mkdir " + path("file") + ": Not a directory");
}

TEST_F(PlatformFiles, ReplaceFileCreatesNewFileWithModeUnderUmask) {
  UmaskScope mask(022);
  const std::string name = path("game.json");
  // The explicit length keeps the bytes after the embedded NUL, which checks that replaceFile
  // writes binary data whole.
  const std::string bytes = std::string("{\n  \"version\": \"0.2\"\n}\0tail", 28);
  ASSERT_FALSE(platform::replaceFile(name, bytes, 0644));
  EXPECT_EQ(readText(name), bytes);
  EXPECT_EQ(modeOf(name), 0644u);
  // A single entry shows that no temporary file was left behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, ReplaceFileKeepsExistingMode) {
  const std::string name = path("game.json");
  writeText(name, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
  // The file's existing 0600 wins over the mode argument, and the longer old content must not
  // survive past the new bytes.
  ASSERT_FALSE(platform::replaceFile(name, "new", 0644));
  EXPECT_EQ(readText(name), "new");
  EXPECT_EQ(modeOf(name), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, ReplaceFileRefusesReadOnlyFileAndKeepsIt) {
  const std::string name = path("game.json");
  writeText(name, "{\"version\":\"1\"}");
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  // A read-only file is refused with an open error, and its content, mode and folder stay
  // unchanged.
  const Error error = platform::replaceFile(name, "{}", 0644);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "open " + name + ": Permission denied");
  EXPECT_EQ(readText(name), "{\"version\":\"1\"}");
  EXPECT_EQ(modeOf(name), 0444u);
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, ReplaceFileInMissingFolderFailsWithoutLeftovers) {
  const Error error = platform::replaceFile(path("missing/game.json"), "{}", 0644);
  ASSERT_TRUE(error);
  // The failure leaves nothing behind, not even the missing folder.
  EXPECT_TRUE(entries().empty());
}

// Each case sets up symlinks and checks that replaceFile writes the file they finally resolve to,
// leaving the links in place.
TEST_F(PlatformFiles, ReplaceFileWritesThroughLinksAndKeepsThem) {
  ASSERT_FALSE(platform::createDirectories(path("real"), 0755));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name, target as written
    std::string target;                                      // the file that gets the bytes
    bool existing;
  };
  const std::vector<Case> cases = {
      {"relative link into a subfolder", {{"game.json", "real/game.json"}}, "real/game.json", true},
      {"absolute link", {{"game.json", path("real/game.json")}}, "real/game.json", true},
      {"link to a link, relative to its own folder",
       {{"game.json", "real/hop.json"}, {"real/hop.json", "game.json"}}, "real/game.json", true},
      {"link to a file not there yet", {{"game.json", "real/game.json"}}, "real/game.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes everything left by the previous case so each case starts from an empty real folder.
    fs::remove_all(path("real"));
    fs::remove(path("game.json"));
    ASSERT_FALSE(platform::createDirectories(path("real"), 0755));
    // Targets are written exactly as given. In the chained case "game.json" inside real/hop.json
    // resolves against real/, which ends at real/game.json.
    for (const auto& [link, target] : c.links) fs::create_symlink(target, path(link));
    if (c.existing) {
      writeText(path(c.target), "old");
      ASSERT_EQ(::chmod(path(c.target).c_str(), 0600), 0);
    }

    ASSERT_FALSE(platform::replaceFile(path("game.json"), "new", 0644));

    for (const auto& [link, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(path(link)));
      // The link must still exist with the same target text, which shows that replaceFile did not
      // rename a new file over the link.
      EXPECT_EQ(fs::read_symlink(path(link)).string(), target);
    }
    EXPECT_EQ(readText(path(c.target)), "new");
    // An existing target keeps its 0600. A target created through a dangling link takes the mode
    // argument.
    EXPECT_EQ(modeOf(path(c.target)), c.existing ? 0600u : 0644u);
    // No temporary file is left beside the link or beside the target.
    std::vector<std::string> inReal;
    for (const auto& entry : fs::directory_iterator(path("real"))) inReal.push_back(entry.path().filename().string());
    std::sort(inReal.begin(), inReal.end());
    const std::vector<std::string> expected =
        c.links.size() > 1 ? std::vector<std::string>{"game.json", "hop.json"} : std::vector<std::string>{"game.json"};
    EXPECT_EQ(inReal, expected);
    std::vector<std::string> top = entries();
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"game.json", "real"}));
  }
}

TEST_F(PlatformFiles, ReplaceFileKeepsOwnerAndGroup) {
  // chown to another user needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string name = path("game.json");
  writeText(name, "old");
  ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  // Owner, group and mode of the existing file must all survive the replacement.
  ASSERT_FALSE(platform::replaceFile(name, "new", 0644));
  struct stat status {};
  ASSERT_EQ(::stat(name.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(readText(name), "new");
}

// Makes the folder take no new names for the length of a scope: immutable
// where the process may set that, otherwise without write permission.
class NoNewNames {
 public:
  // Tries the immutable attribute first and keeps the original flags for the destructor. If that
  // ioctl is refused, it falls back to removing write permission.
  explicit NoNewNames(const std::string& folder) : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // FS_IOC_GETFLAGS fails where the file system keeps no such flags, which leads to the chmod
    // path.
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags_ = flags;
      flags |= FS_IMMUTABLE_FL;
      if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0) {
        immutable_ = true;
        return;
      }
    }
    // Root writes into any folder whatever its permission bits.
    if (::geteuid() != 0 && ::chmod(folder.c_str(), 0555) == 0) readOnly_ = true;
  }
  ~NoNewNames() {
    // Writes back the saved flags, which clears the immutable bit again.
    if (immutable_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    // Restores 0755 rather than the folder's earlier mode.
    if (readOnly_) ::chmod(folder_.c_str(), 0755);
    if (fd_ >= 0) ::close(fd_);
  }
  // False when neither method took effect; the caller then skips.
  bool works() const { return immutable_ || readOnly_; }

 private:
  std::string folder_;
  int fd_ = -1;
  int flags_ = 0;
  bool immutable_ = false;
  bool readOnly_ = false;
};

// When no new name can be made in the folder, replaceFile must rewrite the existing file itself:
// same inode, same mode 0640, shorter content.
TEST_F(PlatformFiles, ReplaceFileRewritesInPlaceWhenFolderTakesNoNewName) {
  const std::string name = path("game.json");
  writeText(name, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(name.c_str(), &before), 0);
  {
    NoNewNames locked(dir_.string());
    if (!locked.works()) GTEST_SKIP() << "this file system cannot refuse new names here";
    // A file that does not exist yet has nothing to rewrite in place, so this call must fail.
    ASSERT_TRUE(platform::replaceFile(path("new.json"), "{}", 0644)) << "a new file needs a new name";
    ASSERT_FALSE(platform::replaceFile(name, "new", 0644));
  }
  struct stat after {};
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(readText(name), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(PlatformFiles, RenameReplacesAnExistingFile) {
  writeText(path("from"), "new");
  writeText(path("to"), "old, and longer");
  // The rename replaces the longer existing target whole, and the source name is gone afterwards.
  ASSERT_FALSE(platform::renameFile(path("from"), path("to")));
  EXPECT_TRUE(platform::statPath(path("from")));
  std::ifstream in(path("to"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  const Error missing = platform::renameFile(path("from"), path("to"));
  ASSERT_TRUE(missing);
  // Once from is gone, a second rename fails and names the source path.
  EXPECT_EQ(missing.message(), "rename " + path("from") + ": No such file or directory");
}

TEST(PlatformPaths, SamePathComparesBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/games/q/launcher", "/games/q/launcher", true},
      {"/games/q/launcher", "/games/q/Launcher", false},
      {"/games/q/launcher", "/games/q/launcher.old", false},
      {"/games/q/launcher", "/games/r/launcher", false},
  };
  // Any byte difference, including letter case or a suffix, makes two paths different.
  for (const Case& c : cases) EXPECT_EQ(platform::samePath(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(PlatformPaths, ProgramPathNamesTheRunningBinary) {
  std::string path;
  ASSERT_FALSE(platform::programPath(path));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // The binary is expected to be named unit_tests, and the returned path is absolute.
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "unit_tests");
  EXPECT_FALSE(platform::statPath(path));
}

TEST(PlatformPaths, AbsolutePathIsJoinedWithWorkingDirectoryAndCleaned) {
  const std::string cwd = fs::current_path().string();
  ASSERT_FALSE(cwd.empty());
  ASSERT_EQ(cwd.front(), '/');
  // fs::path("/") has no parent of its own, so the root case is spelled out.
  const std::string parent = cwd == "/" ? "/" : fs::path(cwd).parent_path().string();
  // Avoids a double slash when the working folder is the root.
  const auto under = [](const std::string& base, const std::string& rest) {
    return base == "/" ? "/" + rest : base + "/" + rest;
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  // Joins relative input with the working folder and then cleans the result by text alone: "." and
  // empty parts drop out, a trailing slash goes, and ".." removes the part before it. For example
  // "bin/../lib/./x" becomes cwd/lib/x, and ".." at the root stays "/".
  const std::vector<Case> cases = {
      {"bin/client/Qv_client.exe", under(cwd, "bin/client/Qv_client.exe")},
      {"./bin/./client", under(cwd, "bin/client")},
      {"bin//client///x", under(cwd, "bin/client/x")},
      {"bin/client/", under(cwd, "bin/client")},
      {"bin/../lib/./x", under(cwd, "lib/x")},
      {".", cwd},
      {"", cwd},
      {"..", parent},
      {"../x", under(parent, "x")},
      {"/opt//game/./bin/../client", "/opt/game/client"},
      {"/../..", "/"},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(platform::absolutePath(c.input, out)) << c.input;
    EXPECT_EQ(out, c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST(PlatformConsole, SeparatorAndWidthAndClock) {
  EXPECT_EQ(platform::pathSeparator(), '/');
  EXPECT_GT(platform::consoleWidth(), 0);
  const LocalTime now = platform::localNow();
  // The year is the full year and months count from 1, unlike struct tm's offsets.
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
}

// A terminal stays open after the launcher: nothing here ever waits for
// Enter, and waitForEnter reads nothing.
TEST(PlatformConsole, ATerminalOutlivesTheLauncher) {
  const platform::ConsoleFacts facts = platform::consoleFacts();
  EXPECT_FALSE(facts.windowClosesWithLastProcess);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "\n", 1), 1);
  // Keeps the real standard input so it can be put back after the pipe stands in for it.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(input[0], STDIN_FILENO);
  platform::waitForEnter();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  char byte = 0;
  // The newline written earlier is still unread, so waitForEnter consumed nothing.
  EXPECT_EQ(::read(input[0], &byte, 1), 1);  // still there
  ::close(input[0]);
  ::close(input[1]);
}

// Writes two lowercase hex digits per byte, high nibble first, so the 16 bytes become 32
// characters; byte 0x3f becomes "3f".
std::string hex(const std::array<unsigned char, 16>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

struct Md5Case {
  std::string input;
  std::string digest;
};

// The test suite of RFC 1321, appendix A.5.
const std::vector<Md5Case>& rfc1321Suite() {
  // A function-local static builds the table once for both tests.
  static const std::vector<Md5Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  return cases;
}

TEST(PlatformMd5, Rfc1321SuiteInOneBlock) {
  for (const Md5Case& c : rfc1321Suite()) {
    platform::Md5 md5;
    md5.update(c.input.data(), c.input.size());
    EXPECT_EQ(hex(md5.finish()), c.digest) << "input: \"" << c.input << "\"";
  }
}

TEST(PlatformMd5, Rfc1321SuiteInOddPieces) {
  // 63 and 65 make pieces straddle the 64-byte block boundaries, and 1 feeds single bytes.
  for (const std::size_t piece : {1u, 3u, 7u, 13u, 63u, 65u}) {
    for (const Md5Case& c : rfc1321Suite()) {
      platform::Md5 md5;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        // The last piece takes what is left: 80 bytes in pieces of 13 give six of 13 and one of 2.
        const std::size_t n = std::min(piece, c.input.size() - at);
        md5.update(c.input.data() + at, n);
        // A zero-length update after each piece must change nothing.
        md5.update(c.input.data() + at + n, 0);
      }
      EXPECT_EQ(hex(md5.finish()), c.digest) << "input: \"" << c.input << "\", pieces of " << piece;
    }
  }
}

TEST(PlatformMd5, FinishStartsOver) {
  platform::Md5 md5;
  md5.update("abc", 3);
  EXPECT_EQ(hex(md5.finish()), "900150983cd24fb0d6963f7d28e17f72");
  // finish resets the state, so the second digest covers "a" alone.
  md5.update("a", 1);
  EXPECT_EQ(hex(md5.finish()), "0cc175b9c0f1b6a831c399e269772661");
}

TEST_F(PlatformFiles, LaunchOfMissingExecutableFails) {
  const std::string missing = path("bin/client/Qv_client.exe");
  // A missing executable fails at start time with the system's reason.
  const Error error = platform::launchGamePlatform(missing, path("bin/client"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "start " + missing + ": No such file or directory");
}

TEST_F(PlatformFiles, LaunchOfFileWithoutExecuteBitFails) {
  const std::string script = path("client.sh");
  writeText(script, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  // Without an execute bit the start fails with "Permission denied" instead of starting a process.
  const Error error = platform::launchGamePlatform(script, dir_.string());
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "start " + script + ": Permission denied");
}

TEST_F(PlatformFiles, LaunchRunsInGivenFolderWithQuietStreams) {
  // Writes where it runs, what it was called with, and tries all three streams.
  const std::string script = writeClientScript(
      "read line; echo out; echo err >&2\n"
      "printf '%s\\n%s\\n%s\\n' \"$(pwd -P)\" \"$0\" \"$#\" > started.tmp\n"
      "mv started.tmp started\n");

  // The launcher's own streams become pipes for the launch: an input that
  // never ends would hold the script at its read, and anything it wrote to
  // the outputs would show up here.
  int input[2], output[2];
  // Every other descriptor is close-on-exec, as the launcher's own are.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // Non-blocking, so the read after the launch returns at once with an error if the client still
  // holds the write end, instead of hanging.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
  // The saved copies land at 3 or above and close on exec, so the client inherits none of them.
  const int saved[3] = {::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3),
                        ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)};
  ::dup2(input[0], STDIN_FILENO);
  ::dup2(output[1], STDOUT_FILENO);
  ::dup2(output[1], STDERR_FILENO);
  const Error error = platform::launchGamePlatform(script, path("bin/client"));
  // The real streams come back before any assertion.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(input[0]);
  ::close(output[1]);
  ASSERT_FALSE(error) << error.message();

  const std::string marker = path("bin/client/started");
  const bool ran = waitForFile(marker);
  ::close(input[1]);
  char leaked[64];
  // 0 means end of file: nothing was written and no process still holds the write end.
  const ssize_t got = ::read(output[0], leaked, sizeof leaked);
  ::close(output[0]);
  ASSERT_TRUE(ran) << "the script did not run";
  EXPECT_EQ(got, 0) << "the script held or wrote the launcher's output";
  const std::string folder = fs::canonical(path("bin/client")).string();
  // The script ran in the resolved client folder, saw its own path as $0 and got no arguments.
  EXPECT_EQ(readText(marker), folder + "\n" + script + "\n0\n");
}

TEST_F(PlatformFiles, LaunchGivesTheClientSigpipeBack) {
  // SigIgn in /proc/self/status is a hex mask whose bit SIGPIPE-1 is set when SIGPIPE is ignored.
  const std::string script = writeClientScript(
      "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status > ignored.tmp\n"
      "mv ignored.tmp ignored\n");
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition survives exec, so the launch must reset it for the client. The ignore
  // lasts only for the call.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  const Error error = platform::launchGamePlatform(script, path("bin/client"));
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_FALSE(error) << error.message();
  const std::string marker = path("bin/client/ignored");
  ASSERT_TRUE(waitForFile(marker)) << "the script did not run";
  // Parses the mask as hex, as /proc prints it.
  const unsigned long long ignored = std::stoull(readText(marker), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << readText(marker);
}

// In a child process: closes standard input and error, prepares the streams,
// and reports through its exit status what it found.
TEST(PlatformConsole, PreparedStreamsFillClosedOnesAndSurviveAGoneReader) {
  // Runs in a forked child so that closing descriptors cannot disturb the test runner. Each exit
  // code names the check that failed: 11 plus the descriptor for a stream that is not /dev/null,
  // 14 for a changed stdout, and so on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat null {};
    struct stat output {};
    if (::stat("/dev/null", &null) != 0 || ::fstat(STDOUT_FILENO, &output) != 0) ::_exit(10);
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    platform::prepareStandardStreams();
    for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
      struct stat status {};
      // A stream counts as filled only if it is a character device with /dev/null's device number.
      if (::fstat(fd, &status) != 0 || status.st_rdev != null.st_rdev || !S_ISCHR(status.st_mode)) ::_exit(11 + fd);
    }
    struct stat still {};
    // Standard output was open, so it must still be the same file.
    if (::fstat(STDOUT_FILENO, &still) != 0 || still.st_ino != output.st_ino) ::_exit(14);
    // A file opened now cannot become a standard stream.
    const int fd = ::open("/dev/null", O_RDONLY);
    // open takes the lowest free descriptor, so a result of 2 or less means a standard slot was
    // left empty.
    if (fd <= STDERR_FILENO) ::_exit(15);
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(16);
    ::close(ends[0]);
    // With SIGPIPE at its default the write would kill the child; -1 with EPIPE shows that
    // prepareStandardStreams ignores it.
    if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) ::_exit(17);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal, such as SIGPIPE, is reported with that signal's number.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Records what the exchange handed over; the transfers below never get that far.
class RecordingSink : public platform::HttpSink {
 public:
  // Counts responses and returns true to let the exchange continue.
  bool onResponse(int, std::int64_t) override {
    ++responses;
    return true;
  }
  Error onBody(std::string_view block) override {
    body += block;
    return {};
  }
  int responses = 0;
  std::string body;
};

// A loopback socket that listens but never answers: connections complete in
// the kernel and then wait forever for the TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    // Close-on-exec keeps the socket out of any process the tests start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port asks the kernel to choose one, and getsockname reads it back. On any failure
    // port_ stays 0, which every test asserts against.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Freeing the port makes later connects to it be refused. The destructor then sees -1 and closes
  // nothing.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PlatformHttp, UnparsableUrlIsABadRequest) {
  // Covers a URL with no host, one with no scheme and one whose port is out of range.
  for (const std::string url : {"https://", "latest.json", "https://localhost:99999/latest.json"}) {
    RecordingSink sink;
    const platform::HttpResult result = platform::httpGet({url, {}, std::chrono::milliseconds(1000)}, sink);
    EXPECT_EQ(result.stage, platform::HttpStage::BadRequest) << url;
    ASSERT_TRUE(result.error) << url;
    // rfind from position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(result.error.message().rfind("parse \"" + url + "\": ", 0), 0u) << result.error.message();
    EXPECT_EQ(sink.responses, 0);
  }
}

TEST(PlatformHttp, PlainHttpIsRefusedBeforeAnyResponse) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  // The listener exists, so the failure comes from the plain http scheme and not from the
  // connection.
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/latest.json";
  RecordingSink sink;
  const platform::HttpResult result = platform::httpGet({url, {}, std::chrono::milliseconds(1000)}, sink);
  EXPECT_EQ(result.stage, platform::HttpStage::BeforeResponse);
  EXPECT_EQ(result.error.message().rfind("Get \"" + url + "\": Unsupported protocol", 0), 0u)
      << result.error.message();
  EXPECT_EQ(sink.responses, 0);
}

TEST(PlatformHttp, RefusedConnectionFailsBeforeAnyResponse) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  // Closing first makes the connection itself fail.
  listener.close();
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/latest.json";
  RecordingSink sink;
  const platform::HttpResult result = platform::httpGet({url, {}, std::chrono::milliseconds(0)}, sink);
  EXPECT_EQ(result.stage, platform::HttpStage::BeforeResponse);
  EXPECT_EQ(result.error.message().rfind("Get \"" + url + "\": Couldn't connect to server", 0), 0u)
      << result.error.message();
  EXPECT_EQ(sink.responses, 0);
}

TEST(PlatformHttp, TimeLimitCoversTheHandshake) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/latest.json";
  RecordingSink sink;
  // The listener never answers, so only the 300 ms overall limit can end the TLS handshake.
  const platform::HttpResult result = platform::httpGet({url, {}, std::chrono::milliseconds(300)}, sink);
  EXPECT_EQ(result.stage, platform::HttpStage::BeforeResponse);
  EXPECT_EQ(result.error.message().rfind("Get \"" + url + "\": Timeout was reached: ", 0), 0u)
      << result.error.message();
  EXPECT_EQ(sink.responses, 0);
}

TEST(PlatformHttp, ConnectLimitCoversTheHandshake) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/game.zip";
  // The overall limit is 0 and the stall limit is long, so only the 300 ms connect limit can end
  // the handshake in time.
  platform::HttpRequest request{url, {}, std::chrono::milliseconds(0)};
  request.connectTimeout = std::chrono::milliseconds(300);
  request.stallTimeout = std::chrono::seconds(60);
  RecordingSink sink;
  const platform::HttpResult result = platform::httpGet(request, sink);
  EXPECT_EQ(result.stage, platform::HttpStage::BeforeResponse);
  EXPECT_EQ(result.error.message().rfind("Get \"" + url + "\": Timeout was reached: ", 0), 0u)
      << result.error.message();
  EXPECT_EQ(sink.responses, 0);
}

}  // namespace

// Every byte of a name counts on POSIX: letter case makes another file.
TEST(PathIdentity, IsThePathItself) {
  // pathIdentity is expected to return each path unchanged, including the non-ASCII bytes.
  for (const char* path : {"Readme.TXT", "readme.txt", "name.", "dir/\xC3\x84rger"}) {
    EXPECT_EQ(platform::pathIdentity(path), path);
  }
  EXPECT_NE(platform::pathIdentity("Readme.TXT"), platform::pathIdentity("readme.txt"));
}
