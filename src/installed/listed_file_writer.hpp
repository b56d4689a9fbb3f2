#pragma once

// A listed file's new content, written to a temporary file beside it (the
// file's path and a suffix), never past its listed size, checked against the
// list's size and SHA-256, and only then moved into its place. A writer that
// is not committed removes its temporary file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "installed/file_list.hpp"
#include "platform/platform.hpp"

class ListedFileWriter {
 public:
  // `what` names the content's source in the errors ("the archive's entry").
  ListedFileWriter(const ListedFile& file, const char* suffix, std::string what);
  ~ListedFileWriter();
  ListedFileWriter(const ListedFileWriter&) = delete;
  ListedFileWriter& operator=(const ListedFileWriter&) = delete;

  // The temporary file is made anew with the permission bits `mode`:
  // whatever stands under its name (a leftover, a link that leads elsewhere)
  // goes first, and the file is created only where nothing has the name, so
  // no link is followed.
  Error open(unsigned mode);
  // Never more than the listed size reaches the disk.
  Error write(std::string_view block);
  // Checks the size and digest, gives the temporary file the permission bits
  // of keepModeOf when that is not empty, and moves it into the file's place.
  Error commit(const std::string& keepModeOf = {});

  // The content is not the listed file (its size or its digest): its source
  // gives the same again.
  bool refused() const { return refused_; }

 protected:
  Error refuse(Error error) {
    refused_ = true;
    return error;
  }
  const ListedFile& file_;
  const std::string& what() const { return what_; }

 private:
  std::string temporary_;
  std::string what_;
  platform::File out_;
  platform::Sha256 hash_;
  std::int64_t written_ = 0;
  bool opened_ = false;
  bool committed_ = false;
  bool refused_ = false;
};
