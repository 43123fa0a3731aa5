/*
 * Turns a user name and password into a logged-in session. Login sends one login request on the
 * data module's client. On a refusal it marks the session logged out and throws ELogin with a GBK
 * text; on success it stores the credentials in the settings, replaces the session value whole,
 * then updates LastRun and AreaServer from the response. Relogin, WithLoginDialog and LoginOnce
 * wrap Login for reconnection, for interrupted operations and for the login window. A thread-local
 * flag kept by nested TLoginScope objects tells the rest of the program that a login runs on the
 * current thread.
 */
#include "app/uLogin.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/uDM.h"
#include "refdata/uRefData.h"
#include "zrbase/ZRTick.h"
#include "zrnet/ZRSocketHandler.h"

namespace {

// "%s" in Format replaced by Arg.
std::string FormatOne(std::string_view format, std::string_view arg) {
  std::string out(format);
  // Only the first "%s" is replaced, and a format without one comes back unchanged; a "%s" inside
  // Arg stays literal because the search ran before the replacement.
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

// The dotted text of an address whose first octet is the most significant byte.
std::string DottedText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

void Disconnect(TTcpClient& client) {
  // The exchange lock is held while the handler disconnects, so no exchange on another thread is
  // cut halfway; a client with no handler is left as it is.
  auto lock = client.LockExchange();
  if (TZRTCPMSClientHandler* handler = client.Handler()) handler->Disconnect();
}

}  // namespace

std::string LoginRefusalText(int32_t result, std::string_view userName) {
  switch (result) {
    case 1:
      // The user name goes in as it was sent; the whole text converts for display.
      return FormatOne(Utf8ToGbk("登陆失败\r\n用户名[%s]不存在。\r\n如果是新开通用户，请3分钟后再试；\r\n"
                                 "如果是老用户，那么您过期了，请续费后再使用。"),
                       userName);
    case 2:
      return Utf8ToGbk("登陆失败\r\n密码不正确，请检查。");
    default:
      // Any other result is appended in decimal, so -3 gives the general text followed by "-3".
      return Utf8ToGbk("登陆失败\r\n其它错误。") + std::to_string(result);
  }
}

std::string LoginTerminalText() {
  return "wmqpt-linux";
}

std::string RebuildAreaServer(const TAreaServers_32& table, std::string_view addonAddresses,
                              const std::string& current) {
  // An empty table keeps Current. A table with entries builds a fresh list, so if every address is
  // already an addon address the result is an empty string, not Current.
  if (table.Count <= 0) return current;
  std::string areaServer;
  // Clamping to kMaxCount keeps a larger announced Count from reading past Items.
  const int32_t count = std::min(table.Count, TAreaServers_32::kMaxCount);
  for (int32_t i = 0; i < count; ++i) {
    const std::string text = DottedText(table.Items[static_cast<size_t>(i)].Address);
    if (addonAddresses.find(text) == std::string_view::npos) areaServer += text + ",";
  }
  return areaServer;
}

int32_t DayNumberOf(double dateTime) {
  // NaN fails every comparison, so it is handled first; it would otherwise reach the cast.
  if (std::isnan(dateTime)) return 0;
  // Truncation cuts toward zero: 45000.75 gives 45000 and -1.5 gives -1.
  const double days = std::trunc(dateTime);
  // Saturating before the cast avoids converting an out-of-range double to int32_t, which is
  // undefined.
  if (days <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (days >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(days);
}

namespace {
thread_local bool tLoginActive = false;
}  // namespace

// The previous flag is saved, so an inner scope's destructor puts back true and only the outermost
// scope clears it.
TLoginScope::TLoginScope() : outer_(tLoginActive) {
  tLoginActive = true;
}
TLoginScope::~TLoginScope() {
  tLoginActive = outer_;
}
bool TLoginScope::Active() {
  return tLoginActive;
}

void Login(TdmMain& dm, const std::string& user, const std::string& password) {
  // The thread is marked as logging in for the whole exchange, including any connection the
  // exchange opens.
  TLoginScope scope;
  TTcpClient& client = dm.TcpClient();
  TMPLogin03Request request;
  request.UserName = user;
  request.Password = password;
  request.Terminal = LoginTerminalText();
  request.ClientVersion = TMPLogin03Request::MakeClientVersion(dm.BuildNumber());
  TMPLogin03Response response;
  client.Exchange(request, response);

  // A refusal changes only LoggedIn, and the text names the user as sent.
  if (response.Result != 0) {
    dm.SetLoggedOut();
    throw ELogin(LoginRefusalText(response.Result, user), response.Result);
  }

  TConfig& config = dm.Config();
  config.Update([&](TSettings& s) {
    s.Username = user;
    s.Password = password;
  });
  TSession session;
  session.LoggedIn = true;
  session.User = user;
  session.Password = password;
  session.Terminal = request.Terminal;
  session.LoginTick = GetTickCount();
  session.EchoA = response.EchoA;
  session.EchoB = response.EchoB;
  session.Region = response.Region;
  session.PublishRight = response.PublishRight;
  session.PublishInterval = response.PublishInterval;
  session.Tel1 = response.Tel1;
  session.Tel2 = response.Tel2;
  session.Company = response.Company;
  session.Mobile = response.Tel3;
  session.HomeCity = CanonicalCityCode(response.Region);
  dm.SetSession(std::move(session));
  // The addon addresses are read before the second settings update. RebuildAreaServer gets the
  // stored AreaServer as the value to keep when the response's table is empty.
  const std::string addon = client.AddonAddresses();
  config.Update([&](TSettings& s) {
    s.SetLastRun(DayNumberOf(response.ServerTime));
    s.AreaServer = RebuildAreaServer(response.AreaServers, addon, s.AreaServer);
  });
}

bool Relogin(TdmMain& dm) {
  const std::shared_ptr<const TSession> session = dm.Session();
  // A session that is not logged in sends nothing. Errors from Login pass on.
  if (!session->LoggedIn) return false;
  Login(dm, session->User, session->Password);
  return dm.LoggedIn();
}

void WithLoginDialog(const std::function<void()>& exchange, const std::function<bool()>& loginDialog) {
  try {
    exchange();
    return;
  } catch (const ELoginRequired&) {
    // The exchange has closed the connection; the window logs in on a new one.
    if (!loginDialog || !loginDialog()) throw;
  } catch (const ELogin&) {
    // The silent login again on a new connection was refused (the account's
    // stored password no longer holds, say); the session is logged out now.
    // The user may log in through the window as without a session; who
    // declines it abandons the operation like any declined login.
    if (!loginDialog) throw;
    // When the user declines the window after a refused silent login, the ELogin is replaced by
    // ELoginRequired, so the operation ends without the refusal text.
    if (!loginDialog()) throw ELoginRequired();
  }
  // This second run sits outside the try, so its errors pass on unchanged.
  exchange();
}

bool LoginTexts(std::string_view userUtf8, std::string_view passwordUtf8, std::string& user,
                std::string& password) {
  user = LoginUser(userUtf8);
  password = Utf8ToGbk(passwordUtf8);
  // Both outputs are assigned even when the result is false.
  return !user.empty() && !password.empty();
}

std::string LoginUser(std::string_view userUtf8) {
  return Utf8ToGbk(Trim(userUtf8, kSpaceAndControls));
}

void UseSpareServer(TdmMain& dm, const std::string& address) {
  TTcpClient& client = dm.TcpClient();
  // The client closes before the host changes, so Open connects to the new address. ReserveIP is
  // stored before Open, so it is kept even if Open throws.
  client.Close();
  client.SetHost(address);
  dm.Config().Update([&](TSettings& s) { s.ReserveIP = address; });
  client.Open();
}

TLoginOutcome LoginOnce(TdmMain& dm, const std::string& user, const std::string& password) {
  TTcpClient& client = dm.TcpClient();
  TLoginScope scope;
  bool newConnection = false;
  // This call is outside the try, so a failure to reach any server reaches the caller instead of
  // becoming lkNetworkError.
  client.EnsureConnected(newConnection);
  TLoginOutcome outcome;
  try {
    Login(dm, user, password);
    const TSettings settings = dm.Config().Value();
    // This compares against the LastRun that Login has just set from the server time.
    outcome.FirstDay = settings.FirstRun == settings.LastRun;
  } catch (const ELogin& e) {
    // ELogin is caught before Exception because it derives from it; in the other order every
    // refusal would be reported as a network error.
    Disconnect(client);
    outcome.Kind = TLoginOutcome::lkRefused;
    outcome.Result = e.Result();
    outcome.Message = e.MessageUtf8();
  } catch (const Exception& e) {
    Disconnect(client);
    outcome.Kind = TLoginOutcome::lkNetworkError;
    outcome.Message = kLoginNetworkErrorText;
    outcome.Detail = e.MessageUtf8();
  }
  return outcome;
}
