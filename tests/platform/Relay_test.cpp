// The relay's process facilities: named events between processes, waiting
// for processes that end (also unreaped ones), and the atomic replacement.
#include "platform/Relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

std::string UniqueName(const char* what) {
  return "/wmqpt-test-" + std::string(what) + "-" + std::to_string(getpid());
}

TEST(NamedEvent, OneSignalWakesOneWaitAcrossHandles) {
  const std::string name = UniqueName("event");
  TNamedEvent created = TNamedEvent::Create(name);
  ASSERT_TRUE(created.Valid());
  EXPECT_FALSE(created.Wait(10));
  {
    TNamedEvent opened = TNamedEvent::Open(name);
    ASSERT_TRUE(opened.Valid());
    EXPECT_TRUE(opened.Signal());
  }  // the opener's close leaves the name
  EXPECT_TRUE(TNamedEvent::Open(name).Valid());
  EXPECT_TRUE(created.Wait(1000));
  EXPECT_FALSE(created.Wait(10));
  // A stale event of the same name is replaced by a new, unsignalled one.
  TNamedEvent::Open(name).Signal();
  TNamedEvent again = TNamedEvent::Create(name);
  EXPECT_FALSE(again.Wait(10));
  created = TNamedEvent();
  again = TNamedEvent();  // the creator's close removes the name
  EXPECT_FALSE(TNamedEvent::Open(name).Valid());
  EXPECT_FALSE(TNamedEvent().Signal());
  EXPECT_EQ(RelayEventName(4711), "/ZR-UNE4711");
}

TEST(RelayProcesses, ChildrenAreWatchedAndReaped) {
  const pid_t quick = SpawnProgram("/bin/sh", {"sh", "-c", "exit 3"});
  const pid_t slow = SpawnProgram("/bin/sleep", {"sleep", "0.3"});
  EXPECT_TRUE(ProcessRunning(slow));
  const auto start = Clock::now();
  EXPECT_TRUE(WaitForProcessEnd(slow, 10));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_FALSE(ProcessRunning(slow));
  // The quick one ended long ago and was never waited for: a zombie, which
  // must count as ended (and be reaped).
  EXPECT_FALSE(ProcessRunning(quick));
  EXPECT_EQ(waitpid(quick, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_THROW(SpawnProgram("/nonexistent/program", {}), Exception);
  EXPECT_FALSE(WaitForProcessEnd(0));
  EXPECT_FALSE(ProcessRunning(-1));
}

TEST(ReplaceFileAtomically, ReplacesWholeKeepingTheTargetsMode) {
  testsupport::TempDir dir;
  const std::string source = dir.File("prog.new"), target = dir.File("prog");
  WriteFileBytes(source, std::string(200000, 'n'));
  WriteFileBytes(target, "old");
  chmod(source.c_str(), 0600);
  chmod(target.c_str(), 0750);
  ReplaceFileAtomically(source, target);
  EXPECT_EQ(ReadFileBytes(target), std::string(200000, 'n'));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"prog", "prog.new"}));
  // No target yet: the source's mode.
  const std::string fresh = dir.File("fresh");
  ReplaceFileAtomically(source, fresh);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Failures leave the target and no temporary file behind.
  EXPECT_THROW(ReplaceFileAtomically(dir.File("missing"), target), Exception);
  EXPECT_THROW(ReplaceFileAtomically(source, dir.File("no/such/folder/prog")), Exception);
  EXPECT_EQ(ReadFileBytes(target), std::string(200000, 'n'));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fresh", "prog", "prog.new"}));
}

}  // namespace
