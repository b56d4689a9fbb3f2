#include "archive/extract.hpp"

#include <gtest/gtest.h>

#include <cstdint>

TEST(EntryTarget, DirectoryRule) {
  struct Case {
    const char* name;
    int host;
    std::uint32_t attributes;
    bool directory;
  };
  const Case cases[] = {
      {"a/", 10, 0, true},              // the trailing slash always counts
      {"a/", 3, 0100644u << 16, true},  // even against a file mode
      {"a", 0, 0x10, true},             // MS-DOS directory bit
      {"a", 11, 0x10, true},
      {"a", 14, 0x10, true},
      {"a", 0, 0x20, false},
      {"a", 3, 040755u << 16, true},  // Unix directory type
      {"a", 19, 040755u << 16, true},
      {"a", 3, 0120777u << 16, false},  // a symbolic link is written as a file
      {"a", 3, 0x10, false},            // the DOS bit means nothing to a Unix host
      {"a", 10, 0x10, false},           // other hosts give no mark
      {"a", 10, 040755u << 16, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDirectoryEntry(c.name, static_cast<std::uint8_t>(c.host), c.attributes),
              c.directory)
        << c.name << " host " << c.host;
  }
}
