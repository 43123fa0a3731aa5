/*
 * Tests the synchronisation wrappers: a critical section used both through Enter/Leave and as a
 * standard lockable, and an event that is manual- or auto-reset and optionally named. WaitFor(0)
 * serves as a state probe. For an auto-reset event the probe also clears the signal it sees, so
 * the tests probe twice to tell the two kinds apart.
 */
#include "zrbase/ZRSyncObjs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

TEST(ZRCriticalSection, KeepsThreadsOutWhileHeld) {
  TZRCriticalSection cs;
  int64_t counter = 0;  // guarded by cs
  auto work = [&](bool scoped) {
    for (int i = 0; i < 20000; ++i) {
      if (scoped) {
        std::lock_guard lock(cs);
        ++counter;
      } else {
        cs.Enter();
        ++counter;
        cs.Leave();
      }
    }
  };
  // Three threads add 20000 each: one through std::lock_guard and two through Enter/Leave. A total
  // of 60000 shows the two locking styles exclude one another.
  std::thread a(work, true), b(work, false);
  work(false);
  a.join();
  b.join();
  EXPECT_EQ(counter, 60000);

  cs.Enter();
  bool got = true;
  // try_lock runs on a second thread so that it measures exclusion between threads. It must fail
  // while this thread holds the section and succeed after Leave.
  std::thread([&] { got = cs.try_lock(); }).join();
  EXPECT_FALSE(got);
  cs.Leave();
  std::thread([&] {
    got = cs.try_lock();
    if (got) cs.Leave();
  }).join();
  EXPECT_TRUE(got);
}

TEST(ZREvent, WaitForZeroReportsTheStateAtOnce) {
  struct Case {
    bool manualReset, initialState;
    bool first, second;  // WaitFor(0) twice
  };
  const Case cases[] = {
      {true, false, false, false},
      {false, false, false, false},
      {true, true, true, true},    // a manual-reset event stays signalled
      {false, true, true, false},  // an auto-reset event is cleared by the wait
  };
  for (const auto& c : cases) {
    TZREvent ev(c.manualReset, c.initialState, u"WM-QPT-Test");
    EXPECT_EQ(ev.ManualReset(), c.manualReset);
    EXPECT_EQ(ev.WaitFor(0), c.first) << c.manualReset << c.initialState;
    EXPECT_EQ(ev.WaitFor(0), c.second) << c.manualReset << c.initialState;
  }
}

TEST(ZREvent, SetAndResetChangeTheState) {
  for (bool manual : {true, false}) {
    TZREvent ev(manual, false);
    ev.SetEvent();
    ev.SetEvent();  // signalling twice is still one signal
    EXPECT_TRUE(ev.WaitFor(0));
    EXPECT_EQ(ev.WaitFor(0), manual);
    ev.SetEvent();
    ev.ResetEvent();
    EXPECT_FALSE(ev.WaitFor(0));
    ev.ResetEvent();
    EXPECT_FALSE(ev.WaitFor(0));
  }
}

TEST(ZREvent, ManualResetReleasesEveryWaiter) {
  TZREvent ev(true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (ev.WaitFor(INFINITE)) ++released;
    });
  }
  // Some waiters may not be waiting yet. A manual-reset event stays signalled, so late waiters
  // still pass, and WaitFor(0) still sees it set afterwards.
  ev.SetEvent();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 3);
  EXPECT_TRUE(ev.WaitFor(0));
}

TEST(ZREvent, AutoResetReleasesOneWaiterPerSignal) {
  TZREvent ev(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (ev.WaitFor(INFINITE)) ++released;
    });
  }
  for (int expected = 1; expected <= 2; ++expected) {
    ev.SetEvent();
    while (released < expected) std::this_thread::yield();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(ev.WaitFor(0));  // each wait consumed its signal
}

TEST(ZREvent, IsUsableThroughItsBases) {
  std::unique_ptr<TZRSyncObject> sync = std::make_unique<TZREvent>(true, true);
  EXPECT_TRUE(sync->WaitFor(0));
  // Moving the pointer to TZRHandleObject and then resetting it checks that the event can be owned
  // and destroyed through either base.
  std::unique_ptr<TZRHandleObject> base = std::move(sync);
  base.reset();
}
