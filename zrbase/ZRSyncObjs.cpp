/*
 * TZREvent keeps one signalled flag under mutex_; SetEvent sets it and wakes waiters, and WaitFor
 * sleeps until the flag is set.
 */
#include "zrbase/ZRSyncObjs.h"

#include <chrono>

TZREvent::TZREvent(bool manualReset, bool initialState, std::u16string_view /*name*/)
    : manualReset_(manualReset), signalled_(initialState) {}

void TZREvent::SetEvent() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  // An auto-reset event lets one waiter through; the others wait on.
  if (manualReset_) {
    cond_.notify_all();
  } else {
    cond_.notify_one();
  }
}

void TZREvent::ResetEvent() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool TZREvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return signalled_; };
  if (timeoutMs == INFINITE) {
    cond_.wait(lock, ready);
  } else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  // The flag is cleared under the same lock that saw it set, so only this waiter gets past an
  // auto-reset event.
  if (!manualReset_) signalled_ = false;
  return true;
}
