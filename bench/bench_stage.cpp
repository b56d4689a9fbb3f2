// Runs one stage of an installation the way the launcher does, so that a
// benchmark can time it on its own against other tools:
//   bench_stage download <file>             GET serverBaseURL + file into ./file
//   bench_stage verify <file> <md5>         the checksum verification
//   bench_stage extract <file> [workers]    the extraction into the working
//                                           directory, on that many workers
//                                           (default: as the launcher chooses)
// The exit status is 0 when the stage succeeded.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/extract.hpp"
#include "transfer/download.hpp"
#include "transfer/verify.hpp"

int main(int argc, char** argv) {
  const std::string stage = argc > 1 ? argv[1] : "";
  if (stage == "download" && argc == 3) return downloadFile(argv[2]) ? 1 : 0;
  if (stage == "verify" && argc == 4) return verifyChecksum(argv[2], argv[3]) ? 0 : 1;
  if (stage == "extract" && (argc == 3 || argc == 4)) {
    const unsigned workers = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
    return extractZipWith(argv[2], workers) ? 1 : 0;
  }
  std::fprintf(stderr, "usage: bench_stage download FILE | verify FILE MD5 | extract FILE [WORKERS]\n");
  return 2;
}
