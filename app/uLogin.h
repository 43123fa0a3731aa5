// The login: turns a connection to a message server into a session. It
// sends the user's name and password, and when the server accepts the
// account fills the session values of the data module (TdmMain) and the
// settings that follow a login (Username, Password, LastRun, AreaServer).
//
// This unit is the plain half of the login; the login window and its thread
// call it (and so does the command-line client):
//   Login / Relogin       the exchange and the session value it fills (the
//                         data module's client runs Relogin on every new
//                         connection; app/uSession.h);
//   LoginTexts, LoginUser, UseSpareServer, LoginOnce
//                         the login window's steps that need no window.
//
// Texts: user names and passwords are GBK here; ELogin's message is GBK like
// every message (MessageUtf8 gives the text to show).
//
// Threads: Login may run on the user-interface thread, the login thread or
// the refresh thread. Its exchange holds the client's exchange lock; it
// replaces the session value whole (app/uDM.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"
#include "zrnet/ZRTCPMSClient.h"

class TdmMain;

// A login the server refused. The message is the text shown to the user;
// Result is the server's answer (1, 2 or another non-zero value).
class ELogin : public Exception {
 public:
  ELogin(std::string message, int32_t result) : Exception(std::move(message)), result_(result) {}
  int32_t Result() const { return result_; }

 private:
  int32_t result_;
};

// The preamble found a new connection while the session is not logged in:
// the operation needs the login window. Silent when nobody shows the
// window: the operation is then abandoned without a message.
class ELoginRequired : public EAbort {
 public:
  ELoginRequired() : EAbort("Login required") {}
};

// The texts of the login (UTF-8, as shown).
inline constexpr std::string_view kLoginIncompleteText = "请填写用户名及密码";
inline constexpr std::string_view kLoginNetworkErrorText = "网络错误。";

// The refusal text for a login response's Result (GBK): 1 names the user, 2
// is a wrong password, any other value is given in decimal.
std::string LoginRefusalText(int32_t result, std::string_view userName);

// The terminal text every login sends.
std::string LoginTerminalText();

// AreaServer after a login whose area-server table is Table: when the table
// has entries, each address (dotted text) that does not occur anywhere in
// AddonAddresses (a plain substring test) followed by ","; a table without
// entries keeps Current.
std::string RebuildAreaServer(const TAreaServers_32& table, std::string_view addonAddresses,
                              const std::string& current);

// Whole days of a date-time value (days since 1899-12-30): the date part,
// cut toward zero. A value outside the 32-bit range saturates; NaN gives 0.
int32_t DayNumberOf(double dateTime);

// One login exchange on Dm's client (the caller has made sure a connection
// exists). Success replaces the session and returns; a refusal sets
// LoggedIn False (the other values stay) and raises ELogin; network and
// decoding errors pass on unchanged and leave the session as it was.
void Login(TdmMain& dm, const std::string& user, const std::string& password);

// While one lives on a thread, a new connection that thread opens is not
// logged in again by the data module's session hook: the login that
// follows logs it in (with the credentials being tried, not the old ones).
class TLoginScope {
 public:
  TLoginScope();
  ~TLoginScope();
  TLoginScope(const TLoginScope&) = delete;
  TLoginScope& operator=(const TLoginScope&) = delete;
  // Whether a login runs on the calling thread.
  static bool Active();

 private:
  bool outer_;
};

// Logs in again with the credentials of the last successful login when the
// session is logged in, and returns LoggedIn; returns False without any
// exchange otherwise. ELogin and network errors pass on.
bool Relogin(TdmMain& dm);

// Runs Exchange (one or more exchanges on the session channel). When the
// channel raises ELoginRequired, or ELogin (the silent login again on a new
// connection was refused), LoginDialog runs (outside the exchange, so that
// the login window may use the connection) and, when it reports a login,
// Exchange runs once more; otherwise the operation is abandoned with
// ELoginRequired. An empty LoginDialog abandons at once (ELogin then passes
// on with its text). Errors of the second run pass on as they are.
void WithLoginDialog(const std::function<void()>& exchange, const std::function<bool()>& loginDialog);

// ------------------------------------------------ the login window's steps

// Step 1 and 2: the typed texts (UTF-8) as the login sends them (GBK). The
// user name loses leading and trailing characters of code 32 or below; the
// password is taken as typed. False when either is then empty (the window
// shows kLoginIncompleteText and sends nothing).
bool LoginTexts(std::string_view userUtf8, std::string_view passwordUtf8, std::string& user,
                std::string& password);
// Step 1's user name alone: the account a typed name (UTF-8) logs in as (GBK).
std::string LoginUser(std::string_view userUtf8);

// Step 3 (the login thread with the spare server chosen): the client
// reconnects through Address (kept for the rest of the run) and ReserveIP
// remembers it.
void UseSpareServer(TdmMain& dm, const std::string& address);

// How one attempt ended.
struct TLoginOutcome {
  enum TKind { lkOk, lkRefused, lkNetworkError };
  TKind Kind = lkOk;
  int32_t Result = 0;   // the server's Result (lkRefused)
  std::string Message;  // UTF-8 text to show; empty for lkOk
  std::string Detail;   // lkNetworkError: the error's own message (UTF-8), for logs
  // The first day of use (FirstRun = LastRun after the login): the
  // disclaimer is shown.
  bool FirstDay = false;
};

// Steps 5 to 7: connect when needed (its errors pass on: no server could
// be reached), then Login. A refusal or a failed exchange closes the
// connection and is told by the outcome with the text to show.
TLoginOutcome LoginOnce(TdmMain& dm, const std::string& user, const std::string& password);
