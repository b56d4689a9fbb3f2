#include "console/log_file.hpp"

#include <mutex>
#include <utility>

#include "base/settings.hpp"

LogFile LogFile::open(const std::string& path, std::int64_t limit) {
  LogFile log;
  if (platform::File::openAppend(path, log.file_)) return log;
  std::int64_t size = 0;
  if (log.file_.size(size) || size <= limit) return log;
  // Set aside only what opened as a file: a folder of that name stays put.
  log.file_.close();
  (void)platform::renameFile(path, path + ".1");
  // When the rename failed, the old log goes on growing rather than being lost.
  (void)platform::File::openAppend(path, log.file_);
  return log;
}

void LogFile::append(std::string_view line) {
  if (file_.isOpen()) (void)file_.write(line.data(), line.size());
}

namespace {

std::mutex& processLogLock() {
  static std::mutex lock;
  return lock;
}

LogFile& processLog() {
  static LogFile log;
  return log;
}

}  // namespace

void openLogFile() {
  LogFile opened = LogFile::open(logFileName, logFileLimit);
  std::lock_guard<std::mutex> guard(processLogLock());
  processLog() = std::move(opened);
}

void appendToLogFile(std::string_view line) {
  std::lock_guard<std::mutex> guard(processLogLock());
  processLog().append(line);
}
