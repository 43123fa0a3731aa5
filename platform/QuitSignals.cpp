/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a non-blocking pipe whose read end an event loop
 * can watch; the pipe and handlers are set up once, however often the descriptor is asked for.
 */
#include "platform/QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

namespace {
int pipeFds[2] = {-1, -1};

void OnSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  // Async-signal-safe; a full pipe just drops the byte (one is enough).
  [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &b, 1);
}
}  // namespace

int QuitSignalDescriptor() {
  static std::once_flag once;
  std::call_once(once, [] {
    // On failure both ends stay -1 and no handler is installed.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipeFds[0] = pipeFds[1] = -1;
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  });
  return pipeFds[0];
}
