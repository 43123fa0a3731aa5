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
// Everything here runs on the GUI thread, except the login's hook, which
// runs on the login thread while the GUI thread waits in the login window
// (the window reads the result only after the thread handed back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board/uBoardCache.h"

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
  };

  // Folder: where the account files live (the settings folder).
  explicit TDeadZone(std::string folder) : TDeadZone(std::move(folder), TOptions()) {}
  TDeadZone(std::string folder, TOptions options);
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

 private:
  std::unique_ptr<TBoardCache> Open(const std::string& user) const;

  std::string folder_;
  TOptions options_;
  std::unique_ptr<TBoardCache> kept_;
};
