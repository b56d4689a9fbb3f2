// The check before the run's first write into the game folder, and after a
// denied one.

#include "folder/first_write.hpp"

#include <mutex>
#include <utility>

#include "platform/platform.hpp"

namespace {

struct WriteCheck {
  std::mutex mutex;
  std::function<Error(bool)> check;
  bool beforeDone = false;
  bool afterDone = false;
};

WriteCheck& writeCheck() {
  static WriteCheck state;
  return state;
}

}  // namespace

void setFolderWriteCheck(std::function<Error(bool afterDenial)> check) {
  WriteCheck& state = writeCheck();
  std::lock_guard lock(state.mutex);
  state.check = std::move(check);
  state.beforeDone = false;
  state.afterDone = false;
}

Error beforeFirstWrite() {
  WriteCheck& state = writeCheck();
  std::lock_guard lock(state.mutex);
  if (state.beforeDone || !state.check) return {};
  state.beforeDone = true;
  return state.check(false);
}

void afterFailedWrite() {
  WriteCheck& state = writeCheck();
  std::lock_guard lock(state.mutex);
  if (state.afterDone || !state.check || !platform::accessWasDenied()) return;
  state.afterDone = true;
  state.check(true);
}
