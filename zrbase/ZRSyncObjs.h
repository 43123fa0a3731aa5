// Critical sections and events shared by the board's refresh thread and the
// user-interface thread. Any thread may call any operation.
//
// These are in-process objects over std::mutex and std::condition_variable.
// They carry no operating-system handle: TZRHandleObject and TZRSyncObject
// keep only the shape of the hierarchy (a sync object is something one can
// wait for). Named events shared between processes are a separate facility
// of the platform layer; the name given to TZREvent is accepted and ignored.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

// Waits without a time limit.
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// A lock held between Enter and Leave. Not re-entrant: the thread that holds
// it must not Enter again. lock/unlock/try_lock make it usable with
// std::lock_guard and std::scoped_lock.
class TZRCriticalSection {
 public:
  TZRCriticalSection() = default;
  TZRCriticalSection(const TZRCriticalSection&) = delete;
  TZRCriticalSection& operator=(const TZRCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// The base of the objects that stand for a waitable system object. Here it
// holds no handle and its destructor has nothing to close.
class TZRHandleObject {
 public:
  TZRHandleObject() = default;
  TZRHandleObject(const TZRHandleObject&) = delete;
  TZRHandleObject& operator=(const TZRHandleObject&) = delete;
  virtual ~TZRHandleObject() = default;
};

// An object one can wait for.
class TZRSyncObject : public TZRHandleObject {
 public:
  // True exactly when the wait ends because the object is signalled; false
  // when Timeout milliseconds pass first. INFINITE waits for ever.
  virtual bool WaitFor(uint32_t timeoutMs) = 0;
};

// An event: signalled by SetEvent, cleared by ResetEvent. A manual-reset event
// stays signalled until ResetEvent and releases every waiter; an auto-reset
// event releases one waiter and is cleared by that successful wait.
class TZREvent : public TZRSyncObject {
 public:
  // Name is accepted for the callers' sake and ignored (see above).
  TZREvent(bool manualReset, bool initialState, std::u16string_view name = {});

  void SetEvent();
  void ResetEvent();
  bool WaitFor(uint32_t timeoutMs) override;

  bool ManualReset() const { return manualReset_; }

 private:
  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signalled_;  // guarded by mutex_
};
