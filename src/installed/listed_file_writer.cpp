// A listed file's new content, written beside it and checked before it takes
// the file's place.

#include "installed/listed_file_writer.hpp"

#include "transfer/digest.hpp"

// The temporary path is the target's path plus the suffix, so the temporary file lies in the same
// folder as the file it replaces.
ListedFileWriter::ListedFileWriter(const ListedFile& file, const char* suffix, std::string what)
    : file_(file), temporary_(file.target + suffix), what_(std::move(what)) {}

ListedFileWriter::~ListedFileWriter() {
  out_.close();
  // Only a temporary file this writer created is removed, and only when the rename into place has
  // not happened.
  if (opened_ && !committed_) platform::removeFile(temporary_);
}

Error ListedFileWriter::open(unsigned mode) {
  const std::size_t slash = file_.target.find_last_of(platform::pathSeparator());
  // The parent folders are created first, and the result of that call is not checked.
  if (slash != std::string::npos) platform::createDirectories(file_.target.substr(0, slash), 0777);
  bool removed = false;
  if (Error error = platform::removeFileIfPresent(temporary_, removed)) return error;
  if (Error error = platform::File::createNew(temporary_, mode, out_)) return error;
  opened_ = true;
  return {};
}

Error ListedFileWriter::write(std::string_view block) {
  // The remaining allowance is file_.size - written_. For example, with 100 bytes listed and 90
  // written, a 20-byte block is refused whole and none of it is written.
  if (block.size() > static_cast<std::uint64_t>(file_.size - written_)) {
    return refuse(Error(what_ + " holds more than the " + std::to_string(file_.size) + " bytes listed"));
  }
  if (Error error = out_.write(block.data(), block.size())) return error;
  hash_.update(block.data(), block.size());
  written_ += static_cast<std::int64_t>(block.size());
  return {};
}

Error ListedFileWriter::commit(const std::string& keepModeOf) {
  // The file is closed before the checks, so a refused commit leaves a closed temporary file for
  // the destructor to remove.
  out_.close();
  if (written_ != file_.size) {
    return refuse(Error(what_ + " holds " + std::to_string(written_) + " bytes, not " + std::to_string(file_.size)));
  }
  const std::string got = hexText(hash_.finish());
  if (got != file_.sha256) return refuse(Error(what_ + " has the SHA-256 " + got + ", not " + file_.sha256));
  if (!keepModeOf.empty()) platform::copyPermissions(keepModeOf, temporary_);
  if (Error error = platform::renameFile(temporary_, file_.target)) return error;
  // committed_ is set only after the rename succeeds, so after any earlier failure the destructor
  // still removes the temporary file.
  committed_ = true;
  return {};
}
