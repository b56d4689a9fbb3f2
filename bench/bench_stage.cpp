// Runs one stage of an installation the way the launcher does, so that a
// benchmark can time it on its own against other tools:
//   bench_stage download <file>             GET serverBaseURL + file into ./file
//   bench_stage verify <file> <md5>         the checksum verification
//   bench_stage extract <file> [workers]    the extraction into the working
//                                           directory, on that many workers
//                                           (default: as the launcher chooses)
//   bench_stage patch <archive>             every item of the patch archive
//                                           applied as a step applies it: each
//                                           file's new content hashed and
//                                           written beside it as <name>.new,
//                                           a patch read against <name>
// The exit status is 0 when the stage succeeded.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/extract.hpp"
#include "installed/patch.hpp"
#include "platform/platform.hpp"
#include "transfer/download.hpp"
#include "transfer/verify.hpp"

namespace {

Error applyArchive(const std::string& path) {
  patch::ArchiveFile archive;
  if (Error error = archive.open(path)) return error;
  patch::Reader& reader = archive.reader();
  for (;;) {
    patch::Item item;
    bool end = false;
    if (Error error = reader.next(item, end)) return error;
    if (end) return {};
    if (item.kind == patch::Kind::Folder) continue;
    platform::File out;
    if (Error error = platform::File::openReadWrite(item.name + ".new", true, 0666, out)) return error;
    platform::Sha256 hash;
    const patch::Sink sink = [&](std::string_view block) {
      hash.update(block.data(), block.size());
      return out.write(block.data(), block.size());
    };
    if (item.kind == patch::Kind::Whole) {
      if (Error error = reader.write(sink)) return error;
    } else {
      platform::File oldFile;
      if (Error error = platform::File::openRead(item.name, oldFile)) return error;
      patch::OldFileOnDisk old(oldFile);
      if (Error error = reader.write(old, sink)) return error;
    }
    hash.finish();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string stage = argc > 1 ? argv[1] : "";
  if (stage == "download" && argc == 3) return downloadFile(argv[2]) ? 1 : 0;
  if (stage == "verify" && argc == 4) return verifyChecksum(argv[2], argv[3]) ? 0 : 1;
  if (stage == "extract" && (argc == 3 || argc == 4)) {
    const unsigned workers = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
    return extractZipWith(argv[2], workers) ? 1 : 0;
  }
  if (stage == "patch" && argc == 3) {
    if (Error error = applyArchive(argv[2])) {
      std::fprintf(stderr, "%s\n", error.message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: bench_stage download FILE | verify FILE MD5 | extract FILE [WORKERS] | patch ARCHIVE\n");
  return 2;
}
