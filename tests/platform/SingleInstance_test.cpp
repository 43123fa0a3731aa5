// One running instance: the first holder of the name listens; a later start
// (another process) finds it, has it brought to the front and is told to end.
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "zrbase/ZRSysUtils.h"

namespace {

std::string UniqueName(const char* what) {
  return std::string("wmqpt-test-") + what + "-" + std::to_string(::getpid());
}

// Runs F in a child process and returns its exit status (-1: not a normal exit).
template <class F>
int InChild(F f) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondProcessActivatesTheFirstAndIsToldToEnd) {
  const std::string name = UniqueName("two");
  std::atomic<int> activations{0};
  TSingleInstance first(name);
  first.SetOnActivate([&](const std::string&) { ++activations; });
  ASSERT_TRUE(first.Acquire());
  EXPECT_TRUE(first.Owner());
  EXPECT_TRUE(first.Acquire()) << "asking again changes nothing";

  // 0: the child saw another instance; 1: it became the instance itself.
  auto secondStart = [&] {
    TSingleInstance second(name);
    return second.Acquire() ? 1 : 0;
  };
  EXPECT_EQ(InChild(secondStart), 0);
  EXPECT_EQ(activations.load(), 1) << "the first ran its callback before acknowledging";
  EXPECT_EQ(InChild(secondStart), 0);
  EXPECT_EQ(activations.load(), 2);
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheHolderEnds) {
  // A holder that ended without cleaning up (a crash) frees the name. (The
  // child starts a thread, so this runs while the test has none of its own.)
  const std::string crashed = UniqueName("crash");
  EXPECT_EQ(InChild([&] {
              TSingleInstance held(crashed);
              if (!held.Acquire()) return 2;
              ::_exit(7);
            }),
            7);
  {
    TSingleInstance after(crashed);
    EXPECT_TRUE(after.Acquire());
  }
  const std::string name = UniqueName("free");
  {
    TSingleInstance first(name);
    ASSERT_TRUE(first.Acquire());
  }
  TSingleInstance next(name);
  EXPECT_TRUE(next.Acquire());
}

TEST(SingleInstance, ACallbackThatThrowsLeavesTheInstanceServing) {
  const std::string name = UniqueName("throw");
  std::atomic<int> calls{0};
  TSingleInstance first(name);
  first.SetOnActivate([&](const std::string&) {
    ++calls;
    throw std::runtime_error("window gone");
  });
  ASSERT_TRUE(first.Acquire());
  auto secondStart = [&] { return TSingleInstance(name).Acquire() ? 1 : 0; };
  EXPECT_EQ(InChild(secondStart), 0);
  EXPECT_EQ(InChild(secondStart), 0);
  EXPECT_EQ(calls.load(), 2);
}

// A Wayland compositor raises a window only with the launcher's token of
// the start the user asked for: the second start hands its token over.
TEST(SingleInstance, TheSecondStartsActivationTokenReachesTheFirst) {
  const std::string name = UniqueName("token");
  std::mutex mutex;
  std::vector<std::string> tokens;
  TSingleInstance first(name);
  first.SetOnActivate([&](const std::string& token) {
    std::lock_guard lock(mutex);
    tokens.push_back(token);
  });
  ASSERT_TRUE(first.Acquire());
  const std::string longest(TSingleInstance::kMaxTokenBytes, 't');
  for (const std::string& sent : {std::string("launcher-token-42"), std::string(), longest,
                                  longest + "u" /* too long: dropped */}) {
    EXPECT_EQ(InChild([&] { return TSingleInstance(name).Acquire(sent) ? 1 : 0; }), 0);
  }
  // The launcher's token comes from the environment.
  EXPECT_EQ(InChild([&] {
              ::setenv("XDG_ACTIVATION_TOKEN", "from-the-environment", 1);
              return TSingleInstance(name).Acquire() ? 1 : 0;
            }),
            0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(tokens, (std::vector<std::string>{"launcher-token-42", "", longest, "", "from-the-environment"}));
}

TEST(SingleInstance, DistinctNamesDoNotMeet) {
  TSingleInstance a(UniqueName("a")), b(UniqueName("b"));
  EXPECT_TRUE(a.Acquire());
  EXPECT_TRUE(b.Acquire());
  EXPECT_THROW(TSingleInstance{""}, Exception);
  EXPECT_THROW(TSingleInstance{std::string(101, 'n')}, Exception);
}

}  // namespace
