// The program's dead zone: the kept boards of the account that logs in
// (board/uBoardCache.h), joined to the login window and the main window.
//
//   login window  a successful login keeps a verifier of its password in the
//                 account's file; an attempt that finds no server offers the
//                 account's kept board, which opens when the typed password
//                 checks against that verifier (nothing is sent);
//   main window   after a login its board keeps its lists in the account's
//                 file and shows the home list's kept page at once; the
//                 offline view shows the list kept last, read-only.
//
// The verifier costs a deliberate tenth of a second of a handheld's time or
// more, so a login does not wait for it: the login's password waits in
// memory until the person has left the program alone for a moment, then a
// thread of low priority derives the verifier and the GUI thread keeps it.
// Whatever needs the file's verifier first (the offline offer, another
// login, the end of the program) settles it before it reads or replaces it.
//
// Everything here runs on the GUI thread, except the login's hook, which
// runs on the login thread while the GUI thread waits in the login window
// (the window reads the result only after the thread handed back), and the
// derivation's thread, which only works on copies.
#pragma once

#include <QStringList>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "board/uBoardCache.h"

class QObject;
class QTimer;
class TdmMain;
class TfrmLogin;
class TfrmMain;

class TDeadZone {
 public:
  struct TOptions {
    // The cost of a new password verifier.
    uint32_t Iterations = TPasswordVerifier::kDefaultIterations;
    // Ms since 1970 (empty: the system's clock).
    std::function<int64_t()> Clock;
    // How long the person leaves the program alone (no tap, no key) before
    // the last login's verifier is derived.
    int QuietMs = 2000;
  };

  // Folder: where the account files live (the settings folder).
  explicit TDeadZone(std::string folder) : TDeadZone(std::move(folder), TOptions()) {}
  TDeadZone(std::string folder, TOptions options);
  // Settles the verifier (below).
  ~TDeadZone();
  TDeadZone(const TDeadZone&) = delete;
  TDeadZone& operator=(const TDeadZone&) = delete;
  // The settings folder of Dm (the folder of its settings file).
  static std::string FolderOf(const TdmMain& dm);

  // Sets the login window's hooks (HasKeptBoard, OpenKeptBoard, OnLoggedIn).
  void Prepare(TfrmLogin& login);
  // The kept boards of the account logged in or opened offline; null
  // before either. It outlives every window joined to it.
  TBoardCache* Kept() const { return kept_.get(); }

  // After a login: the window's board keeps its lists in the account's
  // file, and the home list's kept page (both categories) shows at once.
  void JoinMainWindow(TfrmMain& window, int32_t homeCity);
  // The offline view of the list kept last; false when none is kept.
  bool ShowOffline(TfrmMain& window);
  // The rows' texts of User's (GBK) newest kept board, which a login shows
  // first; empty when none is kept or its file does not read.
  QStringList FirstRowTexts(const std::string& user) const;

  // The last login's password verifier, kept and saved now: waits for a
  // derivation under way, or derives on the calling thread. GUI thread
  // (or the login thread while the GUI thread waits in the login window).
  void SettleVerifier();
  // Whether a login's verifier is still to be kept.
  bool VerifierPending() const;

 private:
  std::unique_ptr<TBoardCache> Open(const std::string& user) const;
  // GUI thread, when the person has been quiet: the derivation starts.
  void StartDerivation();
  // With mutex_: the derivation's thread joined and its verifier kept.
  void CollectLocked();
  // With mutex_: the password forgotten.
  void ForgetPasswordLocked();

  std::string folder_;
  TOptions options_;
  std::unique_ptr<TBoardCache> kept_;

  // The verifier's deferral. The mutex guards the fields below and the
  // verifier inside kept_ while a login thread and the GUI thread meet.
  mutable std::mutex mutex_;
  bool pending_ = false;  // a login's password waits for its verifier
  std::string password_;  // that password (wiped when kept)
  // The derivation under way; its result (none: the kept one verifies).
  std::future<std::optional<TPasswordVerifier>> deriving_;
  std::unique_ptr<QObject> context_;  // the GUI thread's end of the derivation
  QTimer* quiet_ = nullptr;           // (owned by context_)
};
