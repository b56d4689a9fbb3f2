// The Windows side of the platform layer, on real files. Built only for the
// Windows target; the expected system messages are read from the system itself.

#include "app/game_folder.hpp"
#include "base/settings.hpp"
#include "platform/platform.hpp"
#include "platform/windows/platform_windows.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Converts UTF-16 to UTF-8 in two calls. The first call, given no buffer, returns the byte count.
// The second fills a string of exactly that size. An empty input returns at once instead of asking
// the system to convert nothing.
std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The system's text for a code, trimmed the way error texts show it.
std::string message(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text itself. That is why the
  // address of the pointer is passed, cast to the pointer type, and why LocalFree must release it
  // afterwards. If the call fails, length is zero and the text stays empty.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? utf8(std::wstring(buffer, length)) : std::string();
  LocalFree(buffer);
  while (!text.empty() && std::string_view(" .\r\n").find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

// A fresh folder per test, removed with everything in it afterwards.
class WindowsFiles : public ::testing::Test {
 protected:
  // The folder name joins the test's name and the process id, so tests and parallel test processes
  // never share a folder. The remove_all first clears whatever an earlier run with the same name
  // left behind.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("platform-windows-") + info->name() + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Uses the error_code overloads, so teardown never throws, and a missing folder gives an empty
  // loop. Attributes go back to normal before removal because the tests mark files read-only or
  // hidden, and a read-only file refuses deletion.
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(dir_, ignored);
  }

  // The UTF-8 path of a name inside the test folder.
  std::string path(const std::string& name) const { return utf8(dir_.wstring()) + "\\" + name; }
  // The reverse of utf8, with the same count-then-fill pair of calls. Used for the test's own file
  // access, so it sees exactly the UTF-16 name the platform layer is expected to produce.
  static fs::path native(const std::string& utf8Path) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()), wide.data(), size);
    return fs::path(wide);
  }

  // Binary mode, so no CR is added before LF. The file is created or cut to zero before writing.
  static void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(native(file), std::ios::binary);
    out << text;
  }
  // A file that cannot be opened yields an empty string rather than an error. The polling loop of
  // the elevated-start test relies on this while the file does not exist yet.
  static std::string readText(const std::string& file) {
    std::ifstream in(native(file), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static DWORD attributesOf(const std::string& file) { return GetFileAttributesW(native(file).c_str()); }
  // Sorted, so comparisons with an expected list do not depend on the order the directory returns.
  // Names come back through utf8, so they compare with UTF-8 literals.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(utf8(entry.path().filename().wstring()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The per-test folder made by SetUp. Every path the tests build with path() or native() lies
  // inside it.
  fs::path dir_;
};

TEST_F(WindowsFiles, FailuresNameOperationPathAndSystemMessage) {
  // Neither name exists. The second has a missing folder in front, which the system reports with a
  // different code than a missing file.
  const std::string missing = path("game.json");
  const std::string missingFolder = path("no\\such\\file");
  platform::File file;
  struct Case {
    Error error;
    std::string expected;
  };
  // Each call runs while the array is built, in order, all into the same File. Every expected text
  // has the form "operation path: system message".
  const Case cases[] = {
      {platform::File::openRead(missing, file), "open " + missing + ": " + message(ERROR_FILE_NOT_FOUND)},
      {platform::File::openRead(missingFolder, file), "open " + missingFolder + ": " + message(ERROR_PATH_NOT_FOUND)},
      {platform::statPath(missing), "stat " + missing + ": " + message(ERROR_FILE_NOT_FOUND)},
      {platform::removeFile(missing), "remove " + missing + ": " + message(ERROR_FILE_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    // An Error converts to true when it holds a failure. Streaming the expected text shows which
    // case failed even when no error came back.
    ASSERT_TRUE(c.error) << c.expected;
    EXPECT_EQ(c.error.message(), c.expected);
  }
  // A failed open leaves the File closed, even after several failed attempts.
  EXPECT_FALSE(file.isOpen());
  // No message keeps the period and line break of the message table.
  EXPECT_NE(message(ERROR_FILE_NOT_FOUND), "");
}

TEST_F(WindowsFiles, NamesThatHaveNoUtf16FormAreRefusedNotChanged) {
  // The explicit length of 14 keeps the NUL inside the string; the C-string constructor would stop
  // at it. Concatenation in path() keeps it too.
  const std::string withNul = path(std::string("game.json\0.txt", 14));
  // The byte 0xff never occurs in UTF-8, so this name has no UTF-16 form.
  const std::string badUtf8 = path("game\xff.json");
  platform::File file;
  const Error nul = platform::File::openReadWrite(withNul, false, 0666, file);
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul.message(), "open " + withNul + ": " + message(ERROR_INVALID_NAME));
  const Error bad = platform::File::openReadWrite(badUtf8, false, 0666, file);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "open " + badUtf8 + ": " + message(ERROR_NO_UNICODE_TRANSLATION));
  // An empty folder proves the NUL name was not cut to "game.json" and the bad byte was not
  // replaced by some substitute character.
  EXPECT_TRUE(entries().empty()) << "neither game.json nor a mangled name may appear";
}

TEST_F(WindowsFiles, NonAsciiNamesReachTheFileSystemAsUtf16) {
  const std::string folder = path("Spiel \xC3\xA4 \xE2\x96\x88 \xF0\x9F\x8E\xAE");  // "Spiel ä █ 🎮"
  // The path mixes both separators and passes non-ASCII folder names through createDirectories,
  // which must make every missing level.
  ASSERT_FALSE(platform::createDirectories(folder + "\\bin/client", 0755));
  const std::string name = folder + "\\bin\\client\\d\xC3\xA9j\xC3\xA0.txt";
  {
    platform::File file;
    ASSERT_FALSE(platform::File::openReadWrite(name, false, 0666, file));
    ASSERT_FALSE(file.write("bytes", 5));
  }
  // The check uses wide literals, so it proves the UTF-8 bytes arrived as these exact UTF-16
  // characters and not read through some code page.
  EXPECT_TRUE(fs::exists(dir_ / L"Spiel \u00e4 \u2588 \U0001F3AE" / L"bin" / L"client" / L"d\u00e9j\u00e0.txt"));
  EXPECT_EQ(readText(name), "bytes");
  // statPath returns no error while the file exists, and an error once it is gone.
  EXPECT_FALSE(platform::statPath(name));
  ASSERT_FALSE(platform::replaceFile(name, "new", 0644));
  EXPECT_EQ(readText(name), "new");
  ASSERT_FALSE(platform::removeFile(name));
  EXPECT_TRUE(platform::statPath(name));
}

TEST_F(WindowsFiles, OpenReadWriteKeepsBytesUnlessTruncating) {
  const std::string name = path("archive.zip");
  writeText(name, "0123456789");
  {
    platform::File file;
    // Not truncating, so the ten bytes stay. Seeking to 10 is the end of the file, and the write
    // of "abc" appends there.
    ASSERT_FALSE(platform::File::openReadWrite(name, false, 0666, file));
    std::int64_t size = -1;
    ASSERT_FALSE(file.size(size));
    EXPECT_EQ(size, 10);
    ASSERT_FALSE(file.seek(10));
    ASSERT_FALSE(file.write("abc", 3));
    ASSERT_FALSE(file.seek(2));
    char buffer[16];
    std::size_t got = 0;
    // From offset 2 of the 13 bytes, 11 remain: "23456789abc". They fit the 16-byte buffer in one
    // read.
    ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "23456789abc");
    // Reading at the end of the file is no error; it reports zero bytes.
    ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(readText(name), "0123456789abc");
  // A hidden file is cut like any other and stays hidden.
  ASSERT_TRUE(SetFileAttributesW(native(name).c_str(), FILE_ATTRIBUTE_HIDDEN));
  {
    platform::File file;
    // Truncating open of the hidden file. The size check proves it was cut, and the attribute
    // check after the scope shows the file was not recreated with normal attributes.
    ASSERT_FALSE(platform::File::openReadWrite(name, true, 0666, file));
    std::int64_t size = -1;
    ASSERT_FALSE(file.size(size));
    EXPECT_EQ(size, 0);
  }
  EXPECT_EQ(readText(name), "");
  EXPECT_NE(attributesOf(name) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(WindowsFiles, OpenFilesDoNotLockOthersOut) {
  const std::string name = path("shared.bin");
  // The writer stays open for the whole test, so both later opens happen while it holds the file.
  platform::File writer;
  ASSERT_FALSE(platform::File::openReadWrite(name, false, 0666, writer));
  ASSERT_FALSE(writer.write("abc", 3));
  platform::File reader;
  // Succeeds only if the writer's open shares reading and this open shares writing.
  ASSERT_FALSE(platform::File::openRead(name, reader));
  char buffer[8];
  std::size_t got = 0;
  ASSERT_FALSE(reader.read(buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), "abc");
  platform::File second;
  // A second read-write open alongside the first must succeed, so writing is shared as well.
  EXPECT_FALSE(platform::File::openReadWrite(name, false, 0666, second));
}

TEST_F(WindowsFiles, TruncateKeepsThePosition) {
  const std::string name = path("data.bin");
  platform::File file;
  ASSERT_FALSE(platform::File::openReadWrite(name, false, 0644, file));
  ASSERT_FALSE(file.write("hello world", 11));
  // The size drops from 11 to 5, but the position stays at 11, where the last write ended.
  ASSERT_FALSE(file.truncate(5));
  ASSERT_FALSE(file.write("!", 1));
  file.close();
  EXPECT_FALSE(file.isOpen());
  // The write lands at offset 11, after a gap of zeros, as with ftruncate.
  EXPECT_EQ(readText(name), std::string("hello") + std::string(6, '\0') + "!");
}

TEST_F(WindowsFiles, CreateDirectoriesTakesBothSeparatorsAndAbsolutePaths) {
  // One call takes forward and backward slashes and a doubled separator, and makes all four levels
  // a, b, c and d.
  ASSERT_FALSE(platform::createDirectories(path("a/b\\c//d"), 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c" / "d"));
  EXPECT_FALSE(platform::createDirectories(path("a\\b"), 0755)) << "an existing folder is fine";
  EXPECT_FALSE(platform::createDirectories(path("a\\b\\"), 0755));
  writeText(path("file"), "x");
  // A plain file named "file" sits where a folder is needed. The error must name that component,
  // not the full path; rfind with position 0 is a starts-with test.
  const Error blocked = platform::createDirectories(path("file\\sub"), 0755);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.message().rfind("mkdir " + path("file") + ": ", 0), 0u) << blocked.message();
  // An empty path is an error, not a silent success.
  const Error empty = platform::createDirectories("", 0755);
  EXPECT_TRUE(empty);
}

TEST_F(WindowsFiles, ReplaceFileWritesBesideAndLeavesNothingBehind) {
  const std::string name = path("game.json");
  // The first call creates the file, and the second replaces it with shorter content.
  ASSERT_FALSE(platform::replaceFile(name, "{\"version\": \"1\"}", 0644));
  EXPECT_EQ(readText(name), "{\"version\": \"1\"}");
  ASSERT_FALSE(platform::replaceFile(name, "{}", 0644));
  EXPECT_EQ(readText(name), "{}");
  // After two replacements only the target remains, so whatever helper file the call uses is gone
  // again.
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(WindowsFiles, ReplaceFileKeepsHiddenAttribute) {
  const std::string name = path("game.json");
  writeText(name, "old");
  // The hidden attribute is set on the old file. Replacing must carry it over to the new content.
  ASSERT_TRUE(SetFileAttributesW(native(name).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_FALSE(platform::replaceFile(name, "new", 0644));
  EXPECT_EQ(readText(name), "new");
  EXPECT_NE(attributesOf(name) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(WindowsFiles, ReplaceFileRefusesReadOnlyFileAndKeepsIt) {
  const std::string name = path("game.json");
  writeText(name, "old");
  ASSERT_TRUE(SetFileAttributesW(native(name).c_str(), FILE_ATTRIBUTE_READONLY));
  const Error error = platform::replaceFile(name, "new", 0644);
  ASSERT_TRUE(error);
  // The failure is reported as an open of the target itself, with access denied. The old content
  // and an otherwise empty folder show nothing was written beside it.
  EXPECT_EQ(error.message(), "open " + name + ": " + message(ERROR_ACCESS_DENIED));
  EXPECT_EQ(readText(name), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"game.json"});
}

TEST_F(WindowsFiles, ReplaceFileInMissingFolderFailsWithoutLeftovers) {
  // The folder is not created on the way: the test folder must stay empty, with neither "missing"
  // nor a helper file.
  const Error error = platform::replaceFile(path("missing\\game.json"), "{}", 0644);
  ASSERT_TRUE(error);
  EXPECT_TRUE(entries().empty());
}

// ---------------------------------------------------------------------------
// Long paths
// ---------------------------------------------------------------------------

TEST(WindowsPaths, LongPathsGoToTheSystemInTheirExtendedForm) {
  // The expected extended forms below are built from this working directory. It must start with a
  // drive letter, and its length is capped so the cases stay predictable.
  const std::wstring cwd = fs::current_path().wstring();
  ASSERT_EQ(cwd.substr(1, 2), L":\\") << "the test runs on a drive";
  ASSERT_LT(cwd.size(), 200u);
  // Long enough with the working directory in front; short on its own or not.
  const std::string element(120, 'e');
  const std::wstring wideElement(120, L'e');
  const std::string longRelative = element + "\\" + element + "\\f.txt";
  const std::wstring longRelativeWide = wideElement + L"\\" + wideElement + L"\\f.txt";
  const std::string share = "\\\\server\\share\\" + element + "\\" + element + "\\f.txt";
  struct Case {
    std::string input;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"bin\\client\\Qv_client.exe", L"bin\\client\\Qv_client.exe"},
      {"C:\\Games\\game.json", L"C:\\Games\\game.json"},
      {longRelative, L"\\\\?\\" + cwd + L"\\" + longRelativeWide},
      // The extended form takes names as they are: "/", "." and ".." are
      // resolved before the prefix goes on.
      {"./" + element + "/x/../" + element + "/f.txt", L"\\\\?\\" + cwd + L"\\" + longRelativeWide},
      {"C:\\" + element + "\\" + element + "\\" + element,
       L"\\\\?\\C:\\" + wideElement + L"\\" + wideElement + L"\\" + wideElement},
      {share, L"\\\\?\\UNC\\server\\share\\" + longRelativeWide},
      {"\\\\?\\C:\\" + element + "\\" + element + "\\" + element,
       L"\\\\?\\C:\\" + wideElement + L"\\" + wideElement + L"\\" + wideElement},
      {"d\xC3\xA9j\xC3\xA0\\" + longRelative, L"\\\\?\\" + cwd + L"\\d\u00e9j\u00e0\\" + longRelativeWide},
  };
  for (const Case& c : cases) {
    // An empty optional means the name has no UTF-16 form. Every case here must convert.
    const std::optional<std::wstring> name = platform::windows::systemPath(c.input);
    ASSERT_TRUE(name) << c.input;
    EXPECT_EQ(*name, c.expected) << "input: \"" << c.input << "\"";
  }
  // The length 3 keeps the NUL between a and b. Such a name and the invalid byte 0xff are both
  // refused rather than shortened or replaced.
  EXPECT_FALSE(platform::windows::systemPath(std::string("a\0b", 3)));
  EXPECT_FALSE(platform::windows::systemPath("game\xff.json"));
}

// The names in a folder given in its \\?\ form (std::filesystem here does not
// take that form).
std::vector<std::wstring> namesIn(const std::wstring& folder) {
  // The search pattern is the folder plus "\*". A folder that cannot be searched, for example a
  // missing one, gives an empty list. The "." and ".." entries are skipped so callers see only
  // real children.
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

void removeTree(const std::wstring& folder) {
  // Depth first: each folder is emptied before RemoveDirectoryW, which removes only empty folders.
  // Failures are ignored, since this only cleans up.
  for (const std::wstring& name : namesIn(folder)) {
    const std::wstring child = folder + L"\\" + name;
    if (GetFileAttributesW(child.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
      removeTree(child);
    } else {
      DeleteFileW(child.c_str());
    }
  }
  RemoveDirectoryW(folder.c_str());
}

TEST_F(WindowsFiles, EveryFileOperationWorksFarBeyondMaxPath) {
  // The top folder is 100 'd' characters inside the test folder. Everything deeper hangs below it,
  // so removing it removes the whole tree.
  const std::string top = path(std::string(100, 'd'));
  struct Cleanup {
    std::wstring folder;
    ~Cleanup() { removeTree(folder); }
  } cleanup{L"\\\\?\\" + native(top).wstring()};
  std::string folder = top;
  while (folder.size() < 600) folder += "\\" + std::string(100, 'd');
  const std::string name = folder + "\\" + std::string(150, 'f') + ".bin";
  // The raw system calls in this test get the extended form themselves, since plain names this
  // long are not what these checks mean to test.
  const std::wstring extendedFolder = L"\\\\?\\" + native(folder).wstring();
  ASSERT_GT(name.size(), 700u);

  ASSERT_FALSE(platform::createDirectories(folder, 0777));
  ASSERT_FALSE(platform::createDirectories(folder, 0777)) << "an existing folder is fine";
  const DWORD attributes = GetFileAttributesW(extendedFolder.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  {
    platform::File file;
    // Truncating open of a file that does not exist yet creates it.
    ASSERT_FALSE(platform::File::openReadWrite(name, true, 0666, file));
    ASSERT_FALSE(file.write("written", 7));
  }
  EXPECT_FALSE(platform::statPath(name));
  // Any failure to open or read gives "unreadable", so a broken long-path read shows up as a wrong
  // value. Sixteen bytes are enough for "replaced".
  const auto content = [&] {
    platform::File file;
    char buffer[16];
    std::size_t got = 0;
    if (platform::File::openRead(name, file) || file.read(buffer, sizeof buffer, got)) return std::string("unreadable");
    return std::string(buffer, got);
  };
  EXPECT_EQ(content(), "written");
  ASSERT_FALSE(platform::replaceFile(name, "replaced", 0644));
  EXPECT_EQ(content(), "replaced");
  const std::string fresh = folder + "\\game.json";
  ASSERT_FALSE(platform::replaceFile(fresh, "{}", 0644));
  // Exactly two entries, the .bin file and game.json, so neither replacement left a helper file in
  // the deep folder.
  EXPECT_EQ(namesIn(extendedFolder).size(), 2u) << "no temporary file is left";
  ASSERT_FALSE(platform::removeFile(name));
  ASSERT_FALSE(platform::removeFile(fresh));
  // After removal statPath must report an error, and the listing after the next line must be
  // empty.
  EXPECT_TRUE(platform::statPath(name));
  EXPECT_TRUE(namesIn(extendedFolder).empty());
}

// ---------------------------------------------------------------------------
// Files held by another program
// ---------------------------------------------------------------------------

// Opens a file sharing nothing (or only `share`), as a virus scanner does,
// until release().
class Holder {
 public:
  // A share mode of 0 refuses any other open while the handle is held. OPEN_EXISTING means the
  // file must already exist. A failed open leaves INVALID_HANDLE_VALUE, which holds() reports.
  explicit Holder(const fs::path& file, DWORD share = 0)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  // The releaser thread is joined first because it uses this object. release() can then run a
  // second time harmlessly, since it resets the handle after closing it.
  ~Holder() {
    if (releaser_.joinable()) releaser_.join();
    release();
  }
  bool holds() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Call at most once per Holder: assigning to a std::thread that is still joinable ends the
  // program.
  void releaseAfter(std::chrono::milliseconds wait) {
    releaser_ = std::thread([this, wait] {
      std::this_thread::sleep_for(wait);
      release();
    });
  }

 private:
  // Resetting to INVALID_HANDLE_VALUE makes a second call a no-op, so the thread and the
  // destructor never close the same handle twice.
  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_;
  std::thread releaser_;
};

TEST_F(WindowsFiles, OperationsOnAFileHeldForAMomentWaitForIt) {
  struct Case {
    const char* what;
    std::function<Error(const std::string&)> operation;
    // The empty string marks a case that removes the file, and only those cases.
    std::string expectedContent;  // empty: the file is gone
    DWORD share = 0;              // what the holder lets others do
  };
  const Case cases[] = {
      {"open for reading",
       [](const std::string& name) {
         platform::File file;
         return platform::File::openRead(name, file);
       },
       "old"},
      {"open for writing",
       [](const std::string& name) {
         platform::File file;
         // Truncating open followed by a write turns "old" into "new", but only once the holder
         // has let go.
         if (Error error = platform::File::openReadWrite(name, true, 0666, file)) return error;
         return file.write("new", 3);
       },
       "new"},
      {"replace", [](const std::string& name) { return platform::replaceFile(name, "replaced", 0644); }, "replaced"},
      {"remove", [](const std::string& name) { return platform::removeFile(name); }, ""},
      {"remove if present",
       [](const std::string& name) {
         bool removed = false;
         if (Error error = platform::removeFileIfPresent(name, removed)) return error;
         // removeFileIfPresent reports through the flag. A file that was still there but not
         // removed is turned into an error, so it cannot pass silently.
         return removed ? Error() : Error("not removed");
       },
       ""},
      // Reading and writing are shared, removing and renaming over it are not.
      {"replace while writing is shared",
       [](const std::string& name) { return platform::replaceFile(name, "replaced", 0644); }, "replaced",
       FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"remove while writing is shared", [](const std::string& name) { return platform::removeFile(name); }, "",
       FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  // The holder lets go after at most 300 ms or a quarter of heldFileWait, whichever is shorter.
  // For a heldFileWait of 800 ms that gives 200 ms, so each operation has to wait, yet finishes
  // well inside its allowed wait.
  const auto hold = std::min(std::chrono::milliseconds(300), heldFileWait / 4);
  for (const Case& c : cases) {
    const std::string name = path("held.bin");
    writeText(name, "old");
    // A fresh holder per case. Its destructor at the end of the iteration joins the releaser
    // before the next case rewrites the file.
    Holder holder(native(name), c.share);
    ASSERT_TRUE(holder.holds()) << c.what;
    holder.releaseAfter(hold);
    const Error error = c.operation(name);
    EXPECT_FALSE(error) << c.what << ": " << error.message();
    if (c.expectedContent.empty()) {
      EXPECT_FALSE(fs::exists(native(name))) << c.what;
    } else {
      EXPECT_EQ(readText(name), c.expectedContent) << c.what;
    }
    // Only the file itself, or nothing for the removing cases, so no helper file from a retried
    // operation is left.
    EXPECT_EQ(entries(), c.expectedContent.empty() ? std::vector<std::string>{} : std::vector<std::string>{"held.bin"})
        << c.what << ": nothing but the file itself";
  }
}

TEST_F(WindowsFiles, FileHeldForGoodFailsAfterTheWaitWithTheSystemsReason) {
  const std::string name = path("held.bin");
  writeText(name, "old");
  Error error;
  {
    // This holder never lets go inside the scope, so the open has to give up. The holder is
    // destroyed only after the call has returned.
    Holder holder(native(name));
    ASSERT_TRUE(holder.holds());
    const auto started = std::chrono::steady_clock::now();
    platform::File file;
    error = platform::File::openReadWrite(name, true, 0666, file);
    // The call must have spent at least heldFileWait retrying before it reports the failure.
    EXPECT_GE(std::chrono::steady_clock::now() - started, heldFileWait) << "gave up before the wait was over";
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "open " + name + ": " + message(ERROR_SHARING_VIOLATION));
  // The truncating open never succeeded, so the old bytes are untouched.
  EXPECT_EQ(readText(name), "old");
}

TEST(WindowsConsole, PiecesNeverSplitASurrogatePair) {
  // A character outside the Basic Multilingual Plane; it takes a high and a low surrogate.
  const std::wstring pair = L"\U0001F3AE";  // two UTF-16 units
  ASSERT_EQ(pair.size(), 2u);
  struct Case {
    const char* what;
    std::wstring text;
    std::size_t limit;
    std::size_t expected;
  };
  // The result is how many UTF-16 units one console piece may hold. It cuts one short when the
  // unit at the limit is a high surrogate whose low half lies beyond. In "abcd"+pair+"gh" with
  // limit 5, index 4 is the high half, so the answer is 4. With "pairs only", six units and limit
  // 5, it is 4. A lone high surrogate followed by 'g' is not a pair, and a limit of 1 still gives
  // 1, never 0.
  const Case cases[] = {
      {"BMP only, cut at the limit", L"abc\u00e4\u2588fgh", 5, 5},
      {"shorter than the limit", L"ab" + pair, 8, 4},
      {"pair straddling the cut waits for the next piece", L"abcd" + pair + L"gh", 5, 4},
      {"pair ending exactly at the limit stays whole", L"abc" + pair + L"fgh", 5, 5},
      {"pair at the end of a text that fits", L"abc" + pair, 5, 5},
      {"pair at the end, straddling the cut", L"abc" + pair, 4, 3},
      {"pairs only", pair + pair + pair, 5, 4},
      {"a lone high surrogate is no pair: cut at the limit", L"abcd\xD800gh", 5, 5},
      {"a limit of one cannot hold a pair", pair + L"x", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::windows::consolePieceLength(c.text, c.limit), c.expected) << c.what;
  }
  // Cutting a long line piece by piece gives it back whole, pairs intact.
  std::wstring line;
  // Every third item is a pair, the rest are single units. The 1667 pairs and 3333 others make
  // 6667 units in all.
  for (int i = 0; i < 5000; ++i) line += (i % 3 == 0) ? pair : std::wstring(L"\u00e4");
  std::wstring_view rest(line);
  std::wstring joined;
  while (!rest.empty()) {
    // The limit is (1 << 10) | 1 = 1025, an odd number, so pieces can land in the middle of a
    // pair.
    const std::size_t piece = platform::windows::consolePieceLength(rest, 1u << 10 | 1);
    // A zero-length piece would make this loop run forever.
    ASSERT_GT(piece, 0u);
    const wchar_t last = rest[piece - 1];
    // 0xD800 to 0xDBFF are the high surrogates. A piece ending on one would split its pair.
    EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "a piece ends inside a pair";
    joined += rest.substr(0, piece);
    rest.remove_prefix(piece);
  }
  EXPECT_EQ(joined, line);
}

TEST(WindowsPaths, AbsolutePathIsJoinedWithWorkingDirectoryAndCleaned) {
  // The expected results are built from the real working directory. It must be a drive path such
  // as "C:\…".
  const std::string cwd = utf8(fs::current_path().wstring());
  ASSERT_GE(cwd.size(), 3u);
  ASSERT_EQ(cwd.substr(1, 2), ":\\") << "the test runs on a drive";
  const std::string drive = cwd.substr(0, 3);
  // Cuts at the last backslash. A cut at index 2 or earlier, as in "C:\Games", gives the drive
  // root "C:\" instead of "C:".
  const auto parentOf = [&](const std::string& p) {
    const std::size_t slash = p.find_last_of('\\');
    return slash <= 2 ? drive : p.substr(0, slash);
  };
  const std::string parent = parentOf(cwd);
  // Avoids a doubled separator when the base is a drive root that already ends in one.
  const auto under = [&](const std::string& base, const std::string& rest) {
    return base.back() == '\\' ? base + rest : base + "\\" + rest;
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  // Relative input is joined to the working directory. Separators are unified and collapsed, "."
  // steps are dropped, ".." climbs, and a trailing separator is removed. ".." at a drive root
  // stays at the root, and a UNC name keeps its \\server\share part.
  const std::vector<Case> cases = {
      {"bin\\client\\Qv_client.exe", under(cwd, "bin\\client\\Qv_client.exe")},
      {"bin/client/Qv_client.exe", under(cwd, "bin\\client\\Qv_client.exe")},
      {".\\bin\\.\\client", under(cwd, "bin\\client")},
      {"bin\\\\client\\\\\\x", under(cwd, "bin\\client\\x")},
      {"bin\\client\\", under(cwd, "bin\\client")},
      {"bin\\..\\lib\\.\\x", under(cwd, "lib\\x")},
      {".", cwd},
      {"", cwd},
      {"..", parent},
      {"..\\x", under(parent, "x")},
      {drive + "opt\\\\game\\.\\bin\\..\\client", drive + "opt\\game\\client"},
      {drive + "..\\..", drive},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(platform::absolutePath(c.input, out)) << c.input;
    EXPECT_EQ(out, c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST_F(WindowsFiles, RenameReplacesAnExistingFile) {
  const std::string from = (dir_ / "from").string();
  const std::string to = (dir_ / "to").string();
  // The temporary stream is flushed and closed at the end of the statement, before the rename
  // runs.
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "old, and longer";
  // The target exists and is longer. Renaming must replace it whole, so no tail of the old text
  // survives.
  ASSERT_FALSE(platform::renameFile(from, to));
  EXPECT_FALSE(fs::exists(from));
  std::ifstream in(to, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  const Error missing = platform::renameFile(from, to);
  ASSERT_TRUE(missing);
  // The second rename fails because the source is gone. The error names the source path.
  EXPECT_EQ(missing.message(), "rename " + from + ": " + message(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsPaths, SamePathIgnoresLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Case is folded for ASCII and for the non-ASCII letters. A longer extension or a different
  // folder letter still makes the paths different.
  const Case cases[] = {
      {"C:\\Games\\Q\\launcher.exe", "C:\\Games\\Q\\launcher.exe", true},
      {"C:\\Games\\Q\\launcher.exe", "c:\\GAMES\\q\\Launcher.EXE", true},
      // Letters beyond ASCII fold too, as the file system folds them.
      {"Z:\\Gämes\\Ørdner\\launcher.exe", "Z:\\GÄMES\\øRDNER\\launcher.exe", true},
      {"C:\\Games\\Q\\launcher.exe", "C:\\Games\\Q\\launcher.exe.old", false},
      {"C:\\Games\\Q\\launcher.exe", "C:\\Games\\R\\launcher.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::samePath(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(WindowsPaths, ProgramPathNamesTheRunningExecutable) {
  std::string path;
  // Compared through samePath so the letter case of the executable's name does not matter.
  // statPath then shows the reported path exists.
  ASSERT_FALSE(platform::programPath(path));
  ASSERT_GT(path.size(), 3u);
  EXPECT_EQ(path.substr(1, 2), ":\\");
  EXPECT_TRUE(platform::samePath(path.substr(path.find_last_of('\\') + 1), "unit_tests.exe")) << path;
  EXPECT_FALSE(platform::statPath(path));
}

TEST(WindowsConsole, SeparatorWidthAndClock) {
  EXPECT_EQ(platform::pathSeparator(), '\\');
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    // Window coordinates are inclusive, so Left 0 and Right 119 mean 120 columns. Without a
    // console, for example with output redirected, 80 is expected.
    EXPECT_EQ(platform::consoleWidth(), info.srWindow.Right - info.srWindow.Left + 1);
  } else {
    EXPECT_EQ(platform::consoleWidth(), 80);
  }
  SYSTEMTIME before{};
  GetLocalTime(&before);
  const LocalTime now = platform::localNow();
  // Only the year is compared exactly. The other fields are checked against their ranges because
  // they may roll over between the two clock reads. A second of 60 allows a leap second.
  EXPECT_EQ(now.year, before.wYear);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  EXPECT_LE(now.second, 60);
}

// Standard error that is no console receives the UTF-8 bytes unchanged.
TEST_F(WindowsFiles, StandardErrorFileGetsTheBytesUnchanged) {
  const std::string name = path("stderr.txt");
  // The process's standard error is pointed at this file for the write only. It is restored before
  // any check, so a failing expectation does not leave stderr redirected.
  const HANDLE file = CreateFileW(native(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  // The bytes include a CR and an LF. They must arrive without any line-ending translation or
  // re-encoding.
  const std::string bytes = "\r\xE2\xA0\x8B |\xE2\x96\x88\xE2\x96\x88  | \xC3\xA4 \\xff\n";
  const Error error = platform::writeStderr(bytes);
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(file);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(readText(name), bytes);
}

// Files standing in for standard input and error are no console: a run
// whose streams are redirected never asks for Enter, and waitForEnter reads
// nothing from a file.
TEST_F(WindowsFiles, RedirectedStreamsAreNoConsole) {
  const std::string name = path("stream.txt");
  // The file holds "\r\n", and the pointer is rewound, so a read by waitForEnter would move it.
  const HANDLE file = CreateFileW(native(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "\r\n", 2, &written, nullptr));
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  const HANDLE savedInput = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE savedError = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, file);
  SetStdHandle(STD_ERROR_HANDLE, file);
  const platform::ConsoleFacts facts = platform::consoleFacts();
  platform::waitForEnter();
  LARGE_INTEGER position{};
  // A move of zero from the current position reports where the pointer stands. A value of 0 means
  // waitForEnter read nothing.
  SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT);
  // Both standard handles are restored before the checks, so later tests see the original streams.
  SetStdHandle(STD_INPUT_HANDLE, savedInput);
  SetStdHandle(STD_ERROR_HANDLE, savedError);
  CloseHandle(file);
  EXPECT_TRUE(facts.windowClosesWithLastProcess);
  EXPECT_FALSE(facts.inputIsConsole);
  EXPECT_FALSE(facts.errorIsConsole);
  EXPECT_EQ(position.QuadPart, 0);  // nothing was read
}

// Writes each byte as two lowercase digits, high nibble first, so 16 bytes give 32 characters.
std::string hex(const std::array<unsigned char, 16>& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

TEST(WindowsMd5, Rfc1321SuiteWholeInPiecesAndOneObjectAfterAnother) {
  // The test suite of RFC 1321, appendix A.5.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // A single object is shared across all cases, so every finish() must leave it ready for a new
  // digest.
  platform::Md5 reused;
  for (const auto& [input, digest] : cases) {
    platform::Md5 whole;
    whole.update(input.data(), input.size());
    EXPECT_EQ(hex(whole.finish()), digest) << input;
    // Slices of 7 bytes do not divide the 64-byte block, so pieces straddle block boundaries. The
    // 80-character input goes in as eleven slices of 7 and one of 3. The empty input feeds nothing
    // at all.
    for (std::size_t at = 0; at < input.size(); at += 7) reused.update(input.data() + at, std::min<std::size_t>(7, input.size() - at));
    // A zero-length update must change nothing.
    reused.update(input.data(), 0);
    EXPECT_EQ(hex(reused.finish()), digest) << input << " (object reused after finish)";
  }
}

// ---------------------------------------------------------------------------
// HTTPS without a server: what fails before anything is sent
// ---------------------------------------------------------------------------

class RecordingSink : public platform::HttpSink {
 public:
  // Counts each response start and accepts every body piece. The tests only need to prove that no
  // response ever reached the sink.
  bool onResponse(int, std::int64_t) override {
    ++responses;
    return true;
  }
  Error onBody(std::string_view) override { return {}; }
  int responses = 0;
};

TEST(WindowsHttp, UrlsThatDoNotParseAreBadRequestsNamingTheUrl) {
  const std::string urls[] = {"not a url", "https://", "ftp://localhost/x", "http://localhost:1/latest.json",
                              std::string("https://localhost/\0x", 19)};
  for (const std::string& url : urls) {
    RecordingSink sink;
    // The request is the URL, no extra headers, and five seconds.
    const platform::HttpResult result = platform::httpGet({url, {}, std::chrono::seconds(5)}, sink);
    EXPECT_EQ(result.stage, platform::HttpStage::BadRequest) << url;
    ASSERT_TRUE(result.error) << url;
    // The error must start with parse and the quoted URL; rfind at position 0 is a starts-with
    // test.
    EXPECT_EQ(result.error.message().rfind("parse \"" + url + "\": ", 0), 0u) << result.error.message();
    EXPECT_EQ(sink.responses, 0);
  }
}

TEST(WindowsHttp, RefusedConnectionFailsBeforeAnyResponse) {
  // Port 1 on the loopback has no listener on any machine this runs on.
  RecordingSink sink;
  const std::string url = "https://127.0.0.1:1/latest.json";
  // The Range header goes along unused, since the connection is refused before anything is sent.
  const platform::HttpResult result = platform::httpGet({url, {{"Range", "bytes=5-"}}, std::chrono::seconds(5)}, sink);
  EXPECT_EQ(result.stage, platform::HttpStage::BeforeResponse);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error.message().rfind("Get \"" + url + "\": ", 0), 0u) << result.error.message();
  // Something must follow the "Get" prefix: the system's reason for the refusal.
  EXPECT_GT(result.error.message().size(), ("Get \"" + url + "\": ").size());
  EXPECT_EQ(sink.responses, 0);
}

// ---------------------------------------------------------------------------
// Launch
// ---------------------------------------------------------------------------

TEST_F(WindowsFiles, LaunchOfMissingExecutableReportsTheSystemsReason) {
  ASSERT_FALSE(platform::createDirectories(path("bin\\client"), 0755));
  // The folder exists, but the executable does not.
  const Error error = platform::launchGamePlatform(path("bin\\client\\Qv_client.exe"), path("bin\\client"));
  ASSERT_TRUE(error);
  // The launch error is the bare system message, with no operation or path in front.
  EXPECT_EQ(error.message(), message(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsFiles, LaunchWithTextsThatCannotBeConvertedFailsWithoutCrashing) {
  // The length 10 keeps the NUL inside the executable path. The folder is the test folder with a
  // trailing backslash.
  const Error error = platform::launchGamePlatform(std::string("C:\\a\0b.exe", 10), path(""));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error.message().empty());
}

}  // namespace

// Names the file system takes as one file must share an identity: the
// extraction relies on it never to write one file from two threads at once.
TEST_F(WindowsFiles, NamesOfOneFileShareAnIdentity) {
  // Pairs the file system treats as one name: different case, including non-ASCII letters, a
  // trailing dot and a trailing space.
  const struct {
    const char* first;
    const char* second;
  } oneFile[] = {
      {"Readme.TXT", "readme.txt"},
      {"\xC3\x84rger.txt", "\xC3\xA4rger.TXT"},  // Ärger, ärger
      {"name.", "name"},
      {"blank ", "blank"},
  };
  for (const auto& c : oneFile) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // The folder is recreated for each pair, so the file from the previous pair cannot satisfy
    // this pair's stat.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeText(path(c.first), "x");
    // Only the first spelling was written, so a successful stat of the second shows the file
    // system resolves both to one file.
    ASSERT_FALSE(platform::statPath(path(c.second))) << "the file system keeps these apart";
    EXPECT_EQ(platform::pathIdentity(c.first), platform::pathIdentity(c.second));
    // The folder part must fold too, across letter case and across both separators.
    EXPECT_EQ(platform::pathIdentity(std::string("dir\\") + c.first),
              platform::pathIdentity(std::string("DIR/") + c.second));
  }
  // An extra character, a missing extension, a different letter or an added folder each make a
  // different identity.
  for (const char* other : {"readme.txt2", "readme", "\xC3\xA4rger2.txt", "dir\\readme.txt"}) {
    EXPECT_NE(platform::pathIdentity("readme.txt"), platform::pathIdentity(other)) << other;
  }
}

namespace {

// The working directory for the time of one scope.
class WorkingDirectory {
 public:
  // fs::current_path throws on failure, so a folder that cannot be entered fails the test at once.
  // The previous folder is put back in the destructor. Copying is deleted so that restore happens
  // exactly once.
  explicit WorkingDirectory(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

TEST_F(WindowsFiles, AWorkingDirectoryInsideTheWindowsFolderIsRefused) {
  std::string windows;
  // windowsFolder must report exactly what GetWindowsDirectoryW reports, as UTF-8.
  ASSERT_FALSE(platform::windowsFolder(windows));
  wchar_t expected[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(expected, MAX_PATH), 0u);
  EXPECT_EQ(windows, utf8(expected));

  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::wstring lower(system);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
  // The Windows folder itself, the system folder below it, and the system folder in lower case.
  // The refusal must catch subfolders and ignore letter case. Each WorkingDirectory restores the
  // previous folder at the end of its iteration.
  for (const std::wstring& folder : {std::wstring(expected), std::wstring(system), lower}) {
    WorkingDirectory in{fs::path(folder)};
    const Error refusal = refuseWindowsFolder();
    ASSERT_TRUE(refusal) << utf8(folder);
    EXPECT_NE(refusal.message().find("inside the Windows folder " + windows), std::string::npos) << refusal.message();
  }
  // The test folder is outside the Windows folder, so no refusal is expected there.
  WorkingDirectory in(dir_);
  EXPECT_FALSE(refuseWindowsFolder());
}

TEST_F(WindowsFiles, TheFolderProbeMakesANewFileOnlyAndLeavesNone) {
  Error why;
  // The probe must create the file and then remove it again; the exists check that follows
  // confirms nothing is left.
  EXPECT_EQ(platform::probeNewFile(path("probe"), why), platform::NewFile::Created) << why.message();
  EXPECT_FALSE(fs::exists(dir_ / "probe"));

  writeText(path("probe"), "a file of the game");
  // An existing file is a failure with file-exists, and its content stays. So the probe only ever
  // creates new files and never opens one that is already there.
  EXPECT_EQ(platform::probeNewFile(path("probe"), why), platform::NewFile::Failed);
  EXPECT_EQ(why.message(), "create " + path("probe") + ": " + message(ERROR_FILE_EXISTS));
  EXPECT_EQ(readText(path("probe")), "a file of the game");

  // A folder that does not exist also fails, with no file made.
  EXPECT_EQ(platform::probeNewFile(path("missing\\probe"), why), platform::NewFile::Failed);
}

TEST_F(WindowsFiles, TheFileSystemOfAFolderHasAName) {
  // Whatever the drive is, it has a name; the missing folder has none.
  EXPECT_FALSE(platform::fileSystemName(utf8(dir_.wstring())).empty());
  // The length 6 keeps the NUL. A name without a UTF-16 form gives an empty name instead of an
  // error object.
  EXPECT_EQ(platform::fileSystemName(std::string("C:\\a\0b", 6)), "");
}

TEST_F(WindowsFiles, AnElevatedStartGetsItsParametersAndFolderAndIsKnownToHaveStarted) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::string cmd = utf8(system) + "\\cmd.exe";
  // started.txt is a relative name, so it lands in the test folder only if the given folder is
  // used as the working directory of the started program.
  ASSERT_FALSE(platform::startElevated(cmd, "/c echo started> started.txt", utf8(dir_.wstring())));
  // The start returns before cmd has written anything, so the file is polled every 50 ms for up to
  // ten seconds. readText gives an empty string while the file is missing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readText(path("started.txt")).find("started") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the first seven characters are compared, since echo adds a line ending after the text.
  EXPECT_EQ(readText(path("started.txt")).substr(0, 7), "started");

  const Error missing = platform::startElevated(path("missing.exe"), "--elevated-restart", utf8(dir_.wstring()));
  ASSERT_TRUE(missing);
  // The missing program is reported with the bare system message.
  EXPECT_EQ(missing.message(), message(ERROR_FILE_NOT_FOUND));
}

}  // namespace

// The lock file that the launcher before this one closed stays, pending
// deletion, while another program (a virus scanner) still has it open, and
// refuses every open with access denied until then. The next launcher waits
// for it rather than going on without the lock.
TEST_F(WindowsFiles, ALockFilePendingDeletionIsWaitedForAndThenTaken) {
  // native() gives the same name the platform layer will turn the UTF-8 path into.
  const std::wstring name = native(path("launcher.lock")).wstring();
  // Every open shares delete, because the first handle asks for DELETE access. Without it, the
  // scanner's open would be refused outright.
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE previous = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, nullptr,
                                      CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(previous, INVALID_HANDLE_VALUE);
  // While this handle stays open, closing the previous owner only marks the file for deletion.
  // Fresh opens are then refused until the last handle goes.
  const HANDLE scanner = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  CloseHandle(previous);
  const HANDLE refused = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD code = GetLastError();
  if (refused != INVALID_HANDLE_VALUE) {
    CloseHandle(refused);
    CloseHandle(scanner);
    GTEST_SKIP() << "this system opens a file pending deletion (Wine does): nothing to wait for";
  }
  ASSERT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));

  platform::FileLock lock;
  platform::FileLock::Outcome outcome = platform::FileLock::Outcome::Unavailable;
  // take() runs on its own thread so the scanner can be closed 300 ms later. Taken means it kept
  // waiting rather than giving up on the first access denied. outcome is read only after join.
  std::thread taker([&] { outcome = platform::FileLock::take(path("launcher.lock"), lock); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CloseHandle(scanner);
  taker.join();
  EXPECT_EQ(outcome, platform::FileLock::Outcome::Taken);
  EXPECT_TRUE(lock.taken());
}

// A lock file that cannot be made at all (a folder that takes no new file)
// is no file pending deletion: nothing is waited for.
TEST_F(WindowsFiles, ALockFileThatCannotBeMadeIsNotWaitedFor) {
  platform::FileLock lock;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::FileLock::take(path("missing-folder\\launcher.lock"), lock),
            platform::FileLock::Outcome::Unavailable);
  // The missing folder must be recognised as a failure at once, well inside heldFileWait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, heldFileWait);
}

// The size of a listed file that is a symbolic link is its target's.
TEST_F(WindowsFiles, TheSizeOfALinkIsItsTargets) {
  writeText(path("target.bin"), std::string(1234, 'x'));
  // The link's target is the relative name "target.bin", resolved against the link's own folder.
  const std::wstring link = native(path("link.bin")).wstring();
  // Unprivileged creation works only where the system allows it. Elsewhere the call fails and the
  // test is skipped.
  if (!CreateSymbolicLinkW(link.c_str(), L"target.bin",
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link could be made here: " << message(GetLastError());
  }
  ASSERT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // Opening through the link proves the system can follow it here. Without that, the size check
  // below would not be meaningful.
  const HANDLE through = CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (through == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "this system opens nothing through the link it made: " << message(GetLastError());
  }
  CloseHandle(through);
  std::int64_t size = -1;
  // The size is the target's 1234 bytes, not the link's own, and the link and its target count as
  // one file.
  const Error error = platform::regularFileSize(path("link.bin"), size);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(size, 1234);
  EXPECT_TRUE(platform::sameFile(path("link.bin"), path("target.bin")));
}

// Every file of the folder's volume has an identity of its own.
TEST_F(WindowsFiles, FilesAreTheSameOnlyByTheirIdentity) {
  writeText(path("one.bin"), "same bytes");
  writeText(path("two.bin"), "same bytes");
  // Letter case does not matter, but equal content does not make two files the same. A missing
  // file is reported as not the same, not as an error.
  EXPECT_TRUE(platform::sameFile(path("one.bin"), path("ONE.BIN")));
  EXPECT_FALSE(platform::sameFile(path("one.bin"), path("two.bin")));
  EXPECT_FALSE(platform::sameFile(path("one.bin"), path("missing.bin")));
}
