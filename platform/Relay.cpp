/*
 * Implements the relay's process helpers on POSIX calls. A named event wraps a named semaphore:
 * Create unlinks any stale name and makes a fresh one it owns, Open attaches by name, and only the
 * owner unlinks the name on Close. Process watching combines waitpid, kill(pid, 0) and the /proc
 * state letter so zombies count as ended. ReplaceFileAtomically copies into a temporary file
 * beside the target and renames it over the target.
 */
#include "platform/Relay.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "zrbase/ZRSysUtils.h"

extern char** environ;

namespace {

std::string Errno(int e) {
  return std::strerror(e);
}

// The state letter of /proc/PID/stat ('Z' for a zombie), 0 when unknown.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) S ...": the name may hold blanks and parentheses.
  const size_t close = text.rfind(')');
  // close + 2 skips ") " to the state letter; a text too short for it, or an unreadable file,
  // yields 0, which ProcessRunning does not treat as a zombie.
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

void SleepMs(int32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::string RelayEventName(pid_t pid) {
  return "/ZR-UNE" + std::to_string(pid);
}

// ------------------------------------------------------------ named event

TNamedEvent TNamedEvent::Create(const std::string& name) {
  // A name left by a process that died with the same identifier is stale.
  sem_unlink(name.c_str());
  // O_EXCL makes the call fail rather than attach to a semaphore created in between by another
  // process, so the event starts with count 0.
  sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s == SEM_FAILED) throw Exception("cannot create the event " + name + ": " + Errno(errno));
  TNamedEvent e;
  e.sem_ = s;
  e.name_ = name;
  e.owner_ = true;
  return e;
}

TNamedEvent TNamedEvent::Open(const std::string& name) {
  TNamedEvent e;
  // Open never sets owner_, so closing an opened event leaves the name to its creator.
  sem_t* s = sem_open(name.c_str(), 0);
  if (s != SEM_FAILED) {
    e.sem_ = s;
    e.name_ = name;
  }
  return e;
}

// The moved-from object keeps no semaphore, so its destructor neither closes nor unlinks anything.
TNamedEvent::TNamedEvent(TNamedEvent&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)), name_(std::move(other.name_)), owner_(other.owner_) {}

TNamedEvent& TNamedEvent::operator=(TNamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    sem_ = std::exchange(other.sem_, nullptr);
    name_ = std::move(other.name_);
    owner_ = other.owner_;
  }
  return *this;
}

TNamedEvent::~TNamedEvent() {
  Close();
}

void TNamedEvent::Close() {
  if (!sem_) return;
  sem_close(static_cast<sem_t*>(sem_));
  if (owner_) sem_unlink(name_.c_str());
  sem_ = nullptr;
}

bool TNamedEvent::Signal() {
  return sem_ && sem_post(static_cast<sem_t*>(sem_)) == 0;
}

bool TNamedEvent::Wait(int32_t timeoutMs) {
  if (!sem_) return false;
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  // sem_timedwait wants an absolute realtime deadline: 2500 ms adds 2 s and 500000000 ns, and the
  // carry keeps tv_nsec below one second.
  until.tv_sec += timeoutMs / 1000;
  until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_timedwait(static_cast<sem_t*>(sem_), &until) == 0) return true;
    // A signal that interrupts the wait retries with the same deadline; a time-out or other error
    // answers false.
    if (errno != EINTR) return false;
  }
}

// ------------------------------------------------------------ processes

pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argText = args;
  if (argText.empty()) argText.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Descriptors beyond the standard three are closed in the child, whether
  // or not their owners marked them close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The close-from action is available only with glibc 2.34 or later; otherwise only descriptors
  // marked close-on-exec are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal dispositions and no blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Exception("cannot start " + path + ": " + Errno(rc));
  return pid;
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  // WNOHANG returns at once: the pid for an ended child, 0 for a running one, -1 when pid is not a
  // child of this process, which falls through to the checks below.
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return false;  // our child, ended and now reaped
  if (r == 0) return true;     // our child, running
  // Not our child: it exists while kill answers, unless it is a zombie.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  // kill fails with EPERM for a process of another user; that process exists and goes on to the
  // state check.
  return ProcState(pid) != 'Z';
}

bool WaitForProcessEnd(pid_t pid, int32_t pollMs) {
  if (pid <= 0) return false;
  if (pid == getppid()) {
    // Our parent: when it ends we are handed to another one at once, even
    // while nobody has reaped it yet.
    while (getppid() == pid) SleepMs(pollMs);
    return true;
  }
  // A pid that does not exist at the start answers false; otherwise it is polled until
  // ProcessRunning reports it ended.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  while (ProcessRunning(pid)) SleepMs(pollMs);
  return true;
}

// ------------------------------------------------------------ files

void ReplaceFileAtomically(const std::string& source, const std::string& target) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Exception("cannot open " + source + ": " + Errno(errno));
  struct stat st {};
  mode_t mode = 0755;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits;
  // 0755 stays only when neither stat works.
  if (stat(target.c_str(), &st) == 0 || fstat(in, &st) == 0) mode = st.st_mode & 07777;

  std::string temp = target + ".tmp-XXXXXX";
  // mkostemp fills in the six X's with a unique suffix, and the file sits beside the target so the
  // rename stays on one file system.
  const int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    close(in);
    throw Exception("cannot create a file beside " + target + ": " + Errno(e));
  }
  std::string failure;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "cannot read " + source + ": " + Errno(errno);
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = "cannot write " + temp + ": " + Errno(errno);
        break;
      }
      done += w;
    }
    if (!failure.empty()) break;
    // Tests can end the process here after a block is written, leaving the temporary file behind
    // and the target untouched.
    RelayAbortPoint("copy-half");
  }
  close(in);
  if (failure.empty() && fchmod(out, mode) != 0)
    failure = "cannot set the mode of " + temp + ": " + Errno(errno);
  // The data reaches the disk before the rename makes the target name point at it.
  if (failure.empty() && fsync(out) != 0) failure = "cannot flush " + temp + ": " + Errno(errno);
  if (close(out) != 0 && failure.empty()) failure = "cannot close " + temp + ": " + Errno(errno);
  if (failure.empty() && rename(temp.c_str(), target.c_str()) != 0)
    failure = "cannot replace " + target + ": " + Errno(errno);
  // Any failure removes the temporary file; the target changes only through a successful rename.
  if (!failure.empty()) {
    unlink(temp.c_str());
    throw Exception(failure);
  }
}

void RelayAbortPoint(const char* point) {
  const char* want = std::getenv("WMQPT_TEST_RELAY_ABORT");
  if (want && std::string_view(want) == point) _exit(86);
}
