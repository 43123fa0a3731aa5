// One running instance per machine (abstract socket names are shared by all
// users of a network namespace).
//
// The first instance holds an abstract-namespace Unix stream socket of a
// fixed name ("WM-QPT-Client") and listens on it from a thread of its own. A
// later start finds the name taken, connects, sends the activation request
// and waits briefly for the acknowledgement; the first instance runs its
// OnActivate callback (bring the main window, else the login window, to the
// front) and acknowledges. The request carries the later start's activation
// token, if its launcher gave it one: a Wayland compositor lets a window come
// to the front only with a token from the launcher (xdg-activation), and the
// token belongs to the start that the user asked for, not to the instance
// that shows the window. Abstract names vanish with the process that holds
// them, so a crashed instance leaves nothing behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TSingleInstance {
 public:
  static constexpr const char* kDefaultName = "WM-QPT-Client";
  // How long a second start waits for the first to acknowledge, ms.
  static constexpr int kActivateWaitMs = 3000;
  // The longest activation token passed on (longer ones are dropped).
  static constexpr size_t kMaxTokenBytes = 255;

  // This start's activation token from its launcher: XDG_ACTIVATION_TOKEN
  // (Wayland), else DESKTOP_STARTUP_ID (X); empty when there is none or it
  // is longer than kMaxTokenBytes.
  static std::string LaunchToken();

  // Name: the socket's abstract name (tests pass a unique one); at most 100
  // bytes.
  explicit TSingleInstance(std::string name = kDefaultName);
  // Stops listening and joins the thread.
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // Runs on the listening thread for each activation request of a later
  // start, with that start's activation token (empty: none); the GUI hands
  // the work to its own thread (a queued invocation). May be set before or
  // after Acquire.
  void SetOnActivate(std::function<void(const std::string& token)> onActivate);

  // Tries to become the running instance. True: this process holds the name
  // and listens. False: another instance holds it; it has been asked to come
  // to the front (whether it answered in time is not reported), and this
  // process should end with exit code 0. Token goes with the request to the
  // running instance. Raises Exception when the socket cannot be created at
  // all.
  bool Acquire(const std::string& token = LaunchToken());
  // Whether Acquire made this the running instance.
  bool Owner() const { return listenFd_ >= 0; }

  const std::string& Name() const { return name_; }

 private:
  void Listen();
  void Serve(int client);
  // Asks the holder of the name to activate; false when nobody accepts.
  bool Activate(const std::string& token);

  std::string name_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::function<void(const std::string&)> onActivate_;  // guarded by mutex_
};
