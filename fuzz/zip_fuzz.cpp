// libFuzzer target for the ZIP reader: any bytes as an archive file, every
// entry opened and read to its end. Besides crashes, leaks, hangs and
// undefined behaviour, it stops when an entry reads to a clean end with a
// length other than the one the central directory records.
//
// Not part of the normal build. From the source root:
//
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/zip_fuzz.cpp src/zip.cpp src/platform_posix.cpp src/console.cpp \
//     -lz -lcurl -lcrypto -o zip_fuzz
//   mkdir -p zip_corpus
//   TMPDIR=/dev/shm ./zip_fuzz -max_len=8192 -timeout=10 -max_total_time=600 zip_corpus
//
// Seed zip_corpus with a few small archives (stored, deflated, ZIP64) to get
// past the signatures quickly. The reader works on files, so each input is
// written to a scratch file under TMPDIR; a memory file system keeps it fast.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zip.hpp"

namespace {

const std::string& scratchPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("zip_fuzz_" + std::to_string(::getpid()) + ".zip")).string();
  return path;
}

void writeScratch(const std::uint8_t* data, std::size_t size) {
  // A new file each time: truncating one in place makes some file systems
  // flush it on close.
  std::error_code ignored;
  std::filesystem::remove(scratchPath(), ignored);
  std::ofstream(scratchPath(), std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                       static_cast<std::streamsize>(size));
}

void readEntry(zip::Archive& archive, std::size_t index, std::vector<char>& buffer) {
  zip::EntryReader reader;
  if (archive.openEntry(index, reader)) return;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (reader.read(buffer.data(), buffer.size(), got)) {
      // A failure must stay a failure.
      if (!reader.read(buffer.data(), buffer.size(), got)) std::abort();
      return;
    }
    if (got == 0) break;
    total += got;
  }
  if (total != archive.entries()[index].uncompressedSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeScratch(data, size);
  zip::Archive archive;
  if (zip::Archive::open(scratchPath(), archive)) return 0;
  // An odd buffer size makes reads end in the middle of inflate's output.
  std::vector<char> buffer(1021);
  for (std::size_t i = 0; i < archive.entries().size(); ++i) readEntry(archive, i, buffer);
  archive.close();
  return 0;
}
