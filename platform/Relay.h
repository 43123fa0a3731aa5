// The process facilities of the program's replacement relay: named events
// between processes, starting a program with an argument vector, waiting for
// another process to end, and replacing a file atomically.
//
// Named events are POSIX named semaphores ("/ZR-UNE<pid>", mode 0600): the
// process that waits creates its own event (removing a stale one of the same
// name that a dead process left), another process opens it by name and
// signals it; the creator removes the name when it lets go of the event.
//
// A process that waits for another one to end never relies on kill(pid, 0)
// alone: a process that has ended but was not yet reaped (a zombie) still
// answers it. So a parent waits for its child with waitpid (which reaps it),
// a child waits for its parent by watching getppid() change, and any other
// process is watched through kill(pid, 0) and its state in /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// "/ZR-UNE" followed by the decimal process identifier.
std::string RelayEventName(pid_t pid);

// A named event (a POSIX named semaphore): one signal wakes one wait.
class TNamedEvent {
 public:
  // Creates the event Name, not signalled; raises Exception on failure.
  static TNamedEvent Create(const std::string& name);
  // Opens an existing event; an event that does not exist gives an invalid
  // object (Valid() false), never an exception.
  static TNamedEvent Open(const std::string& name);

  // An invalid event (Valid() false).
  TNamedEvent() = default;
  TNamedEvent(TNamedEvent&& other) noexcept;
  TNamedEvent& operator=(TNamedEvent&& other) noexcept;
  TNamedEvent(const TNamedEvent&) = delete;
  TNamedEvent& operator=(const TNamedEvent&) = delete;
  // Closes the event; the creator also removes its name.
  ~TNamedEvent();

  bool Valid() const { return sem_ != nullptr; }
  // False when the signal could not be given.
  bool Signal();
  // True when signalled within TimeoutMs.
  bool Wait(int32_t timeoutMs);

 private:
  void Close();

  void* sem_ = nullptr;  // sem_t*
  std::string name_;
  bool owner_ = false;
};

// Starts Path with Args (Args[0] is the program's name as it sees it; no
// shell), the current environment and working folder, no descriptors but
// the standard three. Returns the process identifier; raises Exception when
// the program cannot be started.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args);

// Whether Pid has not ended. A child of this process that has ended is
// reaped here (and then counts as ended); so is a zombie of another parent.
bool ProcessRunning(pid_t pid);

// Waits until Pid has ended (see the header comment for how); polls every
// PollMs. Returns false when Pid is not a process at all at the start.
bool WaitForProcessEnd(pid_t pid, int32_t pollMs = 100);

// Replaces Target with the bytes of Source: writes a temporary file in
// Target's folder, gives it Target's mode bits (Source's when Target does not
// exist), flushes it to disk and renames it over Target, so Target is always
// either the old or the new file whole. Raises Exception on failure (the
// temporary file is removed then).
void ReplaceFileAtomically(const std::string& source, const std::string& target);

// Test hook of the relay: when the environment variable
// WMQPT_TEST_RELAY_ABORT names Point, the process ends at once there (exit
// code 86) as if it had been killed.
void RelayAbortPoint(const char* point);
