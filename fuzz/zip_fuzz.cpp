// libFuzzer target for the ZIP reader and the extraction: any bytes as an
// archive file. Built by the LAUNCHER_FUZZ option of the top CMakeLists.txt;
// scripts/fuzz builds and runs it.
//
// It stops, besides crashes, leaks, hangs and undefined behaviour, when
//  - an entry reads to a clean end with a length other than the one the
//    central directory records, or a failed read does not stay failed;
//  - an entry's cleaned target, for either separator, is not a fixed point of
//    the cleaning, or is taken as inside while it holds an empty, "." or ".."
//    element, starts with a separator or names a drive;
//  - the extraction, run for real in a scratch game folder on one worker or
//    two, accepts an entry whose path, as the system opens it, lies outside
//    that folder, creates anything outside it (a sibling folder must stay
//    empty, the folders above must hold only what they held), creates
//    anything inside that no entry names, or reports success while a file
//    does not hold its (last) entry's data;
//  - the same bytes read as a server's (the directory from the last bytes,
//    each entry decoded as its bytes arrive, in odd blocks) give other
//    entries than the file, or an entry that decodes to its end with another
//    length than the directory records.
//
// The scratch folders live under TMPDIR (best a memory file system) and are
// emptied after every input. The extraction logs and draws its progress on
// standard error: run with -close_fd_mask=2, and give -artifact_prefix as an
// absolute path, since the extraction runs in the game folder.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extract.hpp"
#include "archive/zip.hpp"
#include "check.hpp"
#include "folder/paths.hpp"

namespace fs = std::filesystem;

namespace {

// <TMPDIR>/zip_fuzz_<pid>/ holds the archive, a sentinel folder beside the
// game folder's parent, and top/game, the folder the extraction runs in.
struct Scratch {
  fs::path base;
  fs::path archive;
  fs::path outside;
  fs::path top;
  fs::path game;
  int home = -1;
  ~Scratch() {
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }
};

const Scratch& scratch() {
  static const Scratch s = [] {
    Scratch made;
    made.base = fs::temp_directory_path() / ("zip_fuzz_" + std::to_string(::getpid()));
    made.archive = made.base / "archive.zip";
    made.outside = made.base / "outside";
    made.top = made.base / "top";
    made.game = made.top / "game";
    fs::create_directories(made.outside);
    fs::create_directories(made.game);
    made.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    CHECK(made.home >= 0);
    return made;
  }();
  return s;
}

void writeArchive(const std::uint8_t* data, std::size_t size) {
  // A new file each time: truncating one in place makes some file systems
  // flush it on close.
  std::error_code ignored;
  fs::remove(scratch().archive, ignored);
  std::ofstream(scratch().archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void readEntry(zip::Archive& archive, std::size_t index, std::vector<char>& buffer) {
  zip::EntryReader reader;
  if (archive.openEntry(index, reader)) return;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (reader.read(buffer.data(), buffer.size(), got)) {
      // A failure must stay a failure.
      CHECK(static_cast<bool>(reader.read(buffer.data(), buffer.size(), got)));
      return;
    }
    if (got == 0) break;
    total += got;
  }
  CHECK(total == archive.entries()[index].uncompressedSize);
}

bool isSeparator(char c, char separator) { return c == '/' || c == separator; }

// What a cleaned target promises, for the separator of either system.
void checkCleaning(std::string_view name, char separator) {
  const std::string target = cleanEntryTarget(name, separator);
  CHECK(!target.empty());
  if (separator != '/') CHECK(target.find('/') == std::string::npos);
  CHECK(cleanEntryTarget(target, separator) == target);
  if (!targetInside(target, separator)) return;
  CHECK(!isSeparator(target[0], separator));
  CHECK(!(target.size() >= 2 && target[1] == ':' &&
          ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z'))));
  if (target == ".") return;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = start;
    while (end < target.size() && !isSeparator(target[end], separator)) ++end;
    const std::string_view element = std::string_view(target).substr(start, end - start);
    CHECK(!element.empty() && element != "." && element != "..");
    start = end + 1;
  }
}

// The path the system opens for a target: the bytes up to the first NUL,
// below the game folder, made lexically normal.
fs::path systemPath(const std::string& target) {
  return (scratch().game / target.substr(0, target.find('\0'))).lexically_normal();
}

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

std::set<fs::path> entriesOf(const fs::path& folder) {
  std::set<fs::path> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path());
  return names;
}

std::uint32_t crcOfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(64 * 1024);
  uLong crc = crc32(0, nullptr, 0);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(in.gcount()));
  }
  return static_cast<std::uint32_t>(crc);
}

// Runs the extraction on the archive in the game folder, on one worker or on
// two (where entries that meet on a path must still end as on one), and
// checks what it left.
void checkExtraction(const std::vector<zip::Entry>& entries, unsigned workers) {
  const Scratch& s = scratch();
  CHECK(::chdir(s.game.c_str()) == 0);
  const bool failed = static_cast<bool>(extractZipWith(s.archive.string(), workers));
  CHECK(::fchdir(s.home) == 0);

  // Nothing outside the game folder.
  CHECK(fs::is_empty(s.outside));
  CHECK(entriesOf(s.top) == std::set<fs::path>{s.game});
  CHECK(entriesOf(s.base) == (std::set<fs::path>{s.archive, s.outside, s.top}));

  // Every path an entry may create, and what the last file entry for each
  // path holds. The targets the extraction accepts come first in the
  // archive's order: it stops at the first one it refuses.
  std::set<fs::path> allowed{s.game};
  std::map<fs::path, const zip::Entry*> lastFile;
  for (const zip::Entry& entry : entries) {
    const std::string target = cleanEntryTarget(entry.name, '/');
    if (!targetInside(target, '/')) break;
    const fs::path path = systemPath(target);
    CHECK(path == s.game || inside(path, s.game));
    for (fs::path p = path; p != s.game && inside(p, s.game); p = p.parent_path()) allowed.insert(p);
    if (isDirectoryEntry(entry.name, entry.creatorHost, entry.externalAttributes)) continue;
    lastFile[path] = &entry;
  }
  for (const fs::directory_entry& found : fs::recursive_directory_iterator(s.game)) {
    CHECK(allowed.count(found.path()) == 1);
  }

  if (!failed) {
    for (const auto& [path, entry] : lastFile) {
      CHECK(fs::is_regular_file(path));
      CHECK(fs::file_size(path) == entry->uncompressedSize);
      CHECK(crcOfFile(path) == entry->crc32);
    }
  }

  for (const fs::directory_entry& found : fs::directory_iterator(s.game)) fs::remove_all(found.path());
}

// The archive as the repair reads it from a server.
void checkRemote(const std::string& bytes, const std::vector<zip::Entry>& entries) {
  std::uint64_t start = bytes.size() > 70000 ? bytes.size() - 70000 : 0;
  zip::TailDirectory directory;
  Error error;
  for (int look = 0; look < 4; ++look) {
    std::uint64_t needFrom = 0;
    error = zip::readTailDirectory("fuzz.zip", bytes.substr(start), start, bytes.size(), directory, needFrom);
    if (!error || needFrom >= start) break;
    start = needFrom;
  }
  CHECK(!error);
  CHECK(directory.entries.size() == entries.size());
  std::uint64_t produced = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = directory.entries[i];
    CHECK(entry.name == entries[i].name && entry.localHeaderOffset == entries[i].localHeaderOffset);
    if (entry.localHeaderOffset >= bytes.size() || produced > (64u << 20)) continue;
    zip::EntryStream stream(entry);
    std::uint64_t length = 0;
    const std::string_view data = std::string_view(bytes).substr(entry.localHeaderOffset);
    for (std::size_t at = 0; at < data.size() && !stream.done(); at += 1021) {
      const Error failed = stream.feed(data.substr(at, 1021), [&](std::string_view block) {
        length += block.size();
        return Error();
      });
      if (failed) break;
    }
    produced += length;
    if (stream.done()) CHECK(length == entry.uncompressedSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeArchive(data, size);
  zip::Archive archive;
  if (zip::Archive::open(scratch().archive.string(), archive)) {
    // Extraction of a file that does not open fails and leaves nothing.
    checkExtraction({}, 1);
    return 0;
  }
  // An odd buffer size makes reads end in the middle of inflate's output.
  std::vector<char> buffer(1021);
  for (std::size_t i = 0; i < archive.entries().size(); ++i) readEntry(archive, i, buffer);

  const std::vector<zip::Entry> entries = archive.entries();
  archive.close();
  checkRemote(std::string(reinterpret_cast<const char*>(data), size), entries);
  std::uint64_t claimed = 0;
  for (const zip::Entry& entry : entries) {
    checkCleaning(entry.name, '/');
    checkCleaning(entry.name, '\\');
    claimed += entry.uncompressedSize > (1u << 30) ? (1u << 30) : entry.uncompressedSize;
  }
  // The sizes bound what the reader produces; a few entries that all point
  // at the same deflated data could otherwise ask for gigabytes per input.
  if (claimed <= (64u << 20)) checkExtraction(entries, size % 2 == 0 ? 1 : 2);
  return 0;
}
