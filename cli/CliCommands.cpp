#include "cli/CliCommands.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "app/uDM.h"
#include "app/uDeploy.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uBoardExchange.h"
#include "cli/CliDiag.h"
#include "cli/CliIdCheck.h"
#include "cli/CliJson.h"
#include "cli/CliPublish.h"
#include "cli/CliView.h"
#include "cli/CliWatch.h"
#include "platform/AppPaths.h"
#include "platform/DataProtection.h"
#include "platform/QuitSignals.h"
#include "zrbase/ZRData.h"
#include "zrbase/ZRStream.h"

namespace {

// A malformed command line: the text goes to Err with a pointer to --help.
struct TUsageError {
  std::string Text;
};

struct TGlobalOptions {
  std::string DeployFile;
  std::string HomeDir;
  std::optional<std::string> User;
  std::optional<std::string> Password;
};

// The command line as a queue of words.
class TArgs {
 public:
  explicit TArgs(const std::vector<std::string>& args) : args_(args) {}
  bool Empty() const { return next_ >= args_.size(); }
  const std::string& Peek() const { return args_[next_]; }
  std::string Take() { return args_[next_++]; }
  // The value of option Name (the next word).
  std::string Value(const std::string& name) {
    if (Empty()) throw TUsageError{name + " needs a value"};
    return Take();
  }
  size_t Left() const { return args_.size() - next_; }
  void ExpectEnd() {
    if (!Empty()) throw TUsageError{"unexpected argument '" + Peek() + "'"};
  }

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
};

int32_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
    throw TUsageError{what + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not '" + text + "'"};
  return static_cast<int32_t>(value);
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Emit(std::ostream& out, const TJsonObject& line) {
  out << line.Text() << '\n' << std::flush;
}

int EmitError(std::ostream& out, const std::string& command, const std::string& kind,
              const std::string& messageUtf8, int exitCode,
              const std::optional<int32_t>& result = std::nullopt, const std::string& detail = {}) {
  TJsonObject line;
  line.Str("type", "error").Str("command", command).Str("error", kind);
  if (result) line.Int("result", *result);
  line.Str("message", messageUtf8);
  if (!detail.empty()) line.Str("detail", detail);
  Emit(out, line);
  return exitCode;
}

// Every failed exchange has one shape: the text the client shows in
// "message", the library's own account of the cause in "detail".
constexpr const char* kNoServerText = "网络错误，无可用服务器";

int EmitNetworkError(std::ostream& out, const std::string& command, const std::string& messageUtf8,
                     const std::string& detailUtf8) {
  return EmitError(out, command, "network", messageUtf8, kCliNetwork, std::nullopt, detailUtf8);
}

// One line of standard input without its line end: the password of
// --password-stdin.
std::string ReadSecretLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) && line.empty())
    throw TUsageError{"--password-stdin: nothing on standard input"};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The data module of the run: the deployment file, then the settings of the
// home folder, as the program starts.
std::unique_ptr<TdmMain> OpenDataModule(const TGlobalOptions& options, std::ostream& err) {
  TdmMainOptions dmOptions;
  dmOptions.HomeDir = options.HomeDir;
  const TDeployFileChoice choice = ChooseDeployFile(ExecutablePath(), options.DeployFile);
  dmOptions.Deploy.Load(choice.FileName, choice.Required);
  for (const std::string& warning : dmOptions.Deploy.Warnings) err << "wmqpt-cli: " << warning << '\n';
  return std::make_unique<TdmMain>(std::move(dmOptions));
}

std::string CurrentServer(TTcpClient& client) {
  auto lock = client.LockExchange();
  const TZRTCPMSClientHandler* handler = client.Handler();
  return handler ? handler->Current() : std::string();
}

// The run's credentials as the login sends them (GBK): from the command
// line, else from WMQPT_USER and WMQPT_PASSWORD. Checked as the login window
// checks them, before anything is opened.
struct TCredentials {
  std::string User;
  std::string Password;
};

TCredentials Credentials(const TGlobalOptions& options, std::optional<std::string> user,
                         std::optional<std::string> password) {
  if (!user) user = options.User ? options.User : Env("WMQPT_USER");
  if (!password) password = options.Password ? options.Password : Env("WMQPT_PASSWORD");
  TCredentials creds;
  if (!LoginTexts(user.value_or(""), password.value_or(""), creds.User, creds.Password))
    throw TUsageError{std::string(kLoginIncompleteText) +
                      " (USER and PASSWORD, or WMQPT_USER and WMQPT_PASSWORD)"};
  return creds;
}

// Logs in as the login window does. Returns the exit code of a failure, or
// nothing when the session is logged in.
std::optional<int> LogIn(TdmMain& dm, const std::string& command, const TCredentials& creds,
                         std::ostream& out) {
  TLoginOutcome outcome;
  try {
    outcome = LoginOnce(dm, creds.User, creds.Password);
  } catch (const Exception& e) {
    // No server could be reached.
    return EmitNetworkError(out, command, kNoServerText, e.MessageUtf8());
  }
  switch (outcome.Kind) {
    case TLoginOutcome::lkOk:
      return std::nullopt;
    case TLoginOutcome::lkRefused:
      return EmitError(out, command, "refused", outcome.Message, kCliRefused, outcome.Result);
    case TLoginOutcome::lkNetworkError:
      break;
  }
  return EmitNetworkError(out, command, outcome.Message, outcome.Detail);
}

// ------------------------------------------------------------------ login

int CmdLogin(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> user, password;
  if (!args.Empty()) user = args.Take();
  if (!args.Empty()) password = args.Take();
  args.ExpectEnd();
  const TCredentials creds = Credentials(options, user, password);

  std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  if (auto failed = LogIn(*dm, "login", creds, out)) return *failed;

  const std::shared_ptr<const TSession> session = dm->Session();
  const TConfig& config = dm->Config();
  TJsonObject line;
  line.Str("type", "login")
      .Gbk("user", session->User)
      .Str("server", CurrentServer(dm->TcpClient()))
      .Int("region", session->Region)
      .Int("homeCity", session->HomeCity)
      .Int("publishRight", session->PublishRight)
      .Int("publishInterval", session->PublishInterval)
      .Gbk("tel1", session->Tel1)
      .Gbk("tel2", session->Tel2)
      .Gbk("mobile", session->Mobile)
      .Gbk("company", session->Company)
      .Int("echoA", session->EchoA)
      .Int("echoB", session->EchoB)
      .Int("firstRun", config.FirstRun())
      .Int("lastRun", config.LastRun())
      .Bool("firstDay", config.FirstRun() == config.LastRun())
      .Gbk("areaServer", config.AreaServer());
  Emit(out, line);
  return kCliOk;
}

// ------------------------------------------------------------------ board

// "YYYY-MM-DD hh:mm:ss" of an MS-DOS packed date and time.
std::string DosDateTimeText(uint32_t packed) {
  const unsigned date = packed >> 16, time = packed & 0xFFFF;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15,
                date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return buf;
}

void EmitPage(std::ostream& out, const char* kind, const TBoardPager& pager, const TBoardPage& page,
              int32_t firstIndex, int32_t totalBefore) {
  TJsonObject head;
  head.Str("type", "page")
      .Str("kind", kind)
      .Int("city", pager.City())
      .Int("category", pager.Category())
      .Bool("reset", page.Reset)
      .Int("total", page.Reset ? 0 : totalBefore)
      .Int("first", firstIndex)
      .Int("count", static_cast<int64_t>(page.Items.size()));
  Emit(out, head);
  if (page.Reset) return;  // the board drops the page's messages with its store
  for (size_t k = 0; k < page.Items.size(); ++k) {
    const TMyMsgItem& m = page.Items[k];
    const int32_t index = firstIndex + static_cast<int32_t>(k);
    TJsonObject line;
    line.Str("type", "message")
        .Int("index", index)
        .Int("position", totalBefore - index)
        .Int("key", m.Key)
        .Str("pubTime", DosDateTimeText(m.PubTime))
        .Int("state", m.State)
        .Int("category", m.Category)
        .Int("location", m.Location)
        .Gbk("content", m.Content())
        .Gbk("tel", m.Tel())
        .Gbk("publisher", m.Publisher());
    Emit(out, line);
  }
}

// CITY: a code or a city name (深圳).
int32_t CityArg(const std::string& text) {
  if (auto code = CliCityCode(text)) return *code;
  throw TUsageError{"unknown city '" + text + "'"};
}

int CmdBoard(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  if (args.Empty()) throw TUsageError{"board needs a CITY"};
  const int32_t city = CityArg(args.Take());
  int32_t category = bcAll, older = 0;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt == "--category") {
      category = ParseInt(args.Value(opt), "--category", INT32_MIN, INT32_MAX);
      if (!IsBoardCategory(category)) throw TUsageError{"--category must be 1, 20003 or 20004"};
    } else if (opt == "--older") {
      older = ParseInt(args.Value(opt), "--older", 0, INT32_MAX);
    } else {
      throw TUsageError{"unknown board option '" + opt + "'"};
    }
  }
  const TCredentials creds = Credentials(options, std::nullopt, std::nullopt);

  std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  if (auto failed = LogIn(*dm, "board", creds, out)) return *failed;
  try {
    TBoardExchange exchange(dm->Channel());
    TBoardPager pager(exchange);
    TBoardPage page = pager.Start(city, category);
    EmitPage(out, "new", pager, page, 0, pager.Total());
    for (int32_t i = 0; i < older && pager.HasOlder(); ++i) {
      const int32_t first = pager.Read(), total = pager.Total();
      page = pager.Older();
      EmitPage(out, "old", pager, page, first, total);
    }
  } catch (const ELogin& e) {
    return EmitError(out, "board", "refused", e.MessageUtf8(), kCliRefused, e.Result());
  } catch (const Exception& e) {
    return EmitNetworkError(out, "board", std::string(kLoginNetworkErrorText), e.MessageUtf8());
  }
  return kCliOk;
}

// ------------------------------------------------------------------ watch

int CmdWatch(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  if (args.Empty()) throw TUsageError{"watch needs a CITY"};
  const int32_t city = CityArg(args.Take());
  int32_t category = bcAll;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt != "--category") throw TUsageError{"unknown watch option '" + opt + "'"};
    category = ParseInt(args.Value(opt), "--category", INT32_MIN, INT32_MAX);
    if (!IsBoardCategory(category)) throw TUsageError{"--category must be 1, 20003 or 20004"};
  }
  const TCredentials creds = Credentials(options, std::nullopt, std::nullopt);
  std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  if (auto failed = LogIn(*dm, "watch", creds, out)) return *failed;
  const int quit = QuitSignalDescriptor();
  return CliWatch(*dm, city, category, out, [quit] {
    pollfd p{quit, POLLIN, 0};
    return quit >= 0 && ::poll(&p, 1, 0) > 0;
  });
}

// ------------------------------------------------------------------ probe

int CmdProbe(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  args.ExpectEnd();
  std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  TTcpClient& client = dm->TcpClient();
  std::vector<std::string> candidates;
  std::string chosen;
  bool spare = false;
  try {
    auto lock = client.LockExchange();
    TZRTCPMSClientHandler* handler = client.Handler();
    if (handler == nullptr) throw Exception(Utf8ToGbk("必须激活才能执行"));
    handler->SelectServer(spare);
    candidates = handler->Candidates();
    chosen = handler->Current();
  } catch (const Exception& e) {
    return EmitNetworkError(out, "probe", kNoServerText, e.MessageUtf8());
  }
  TJsonObject line;
  line.Str("type", "probe")
      .Str("host", client.Host())
      .Str("addonAddresses", client.AddonAddresses())
      .Int("port", client.Port())
      .Int("probePort", client.ProbePort())
      .StrList("candidates", candidates)
      .Str("chosen", chosen)
      .Bool("spare", spare);
  Emit(out, line);
  if (chosen.empty()) return EmitNetworkError(out, "probe", kNoServerText, "no candidate was chosen");
  return kCliOk;
}

// --------------------------------------------------------------- settings

const char* PasswordForm(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return "empty";
  return TDataProtection::IsProtected(*stored) ? "sealed" : "plain";
}

int CmdSettings(TArgs& args, std::ostream& out) {
  if (args.Empty() || args.Take() != "show") throw TUsageError{"settings needs 'show FILE'"};
  if (args.Empty()) throw TUsageError{"settings show needs a FILE"};
  const std::string file = args.Take();
  args.ExpectEnd();

  std::string properties;
  try {
    TMemoryStream content;
    TFileStream in(file, fmOpenRead | fmShareDenyWrite);
    content.LoadFromStream(in);
    properties = SettingsPropertiesJson(content.View());
  } catch (const Exception& e) {
    return EmitError(out, "settings", "file", e.MessageUtf8(), kCliNetwork);
  }
  TJsonObject line;
  line.Str("type", "settings").Str("file", file).Raw("properties", properties);
  Emit(out, line);
  return kCliOk;
}

// ------------------------------------------------------------------- main

int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, std::istream& in) {
  // --help wins wherever it stands.
  if (std::find(argv.begin(), argv.end(), "--help") != argv.end()) {
    out << CliUsage();
    return kCliOk;
  }
  TArgs args(argv);
  TGlobalOptions options;
  while (!args.Empty() && args.Peek().starts_with("--")) {
    const std::string opt = args.Take();
    if (opt == "--deploy")
      options.DeployFile = args.Value(opt);
    else if (opt == "--home")
      options.HomeDir = args.Value(opt);
    else if (opt == "--user")
      options.User = args.Value(opt);
    else if (opt == "--password")
      options.Password = args.Value(opt);
    else if (opt == "--password-stdin")
      options.Password = ReadSecretLine(in);
    else
      throw TUsageError{"unknown option '" + opt + "'"};
  }
  if (args.Empty()) throw TUsageError{"no command given"};
  const std::string command = args.Take();
  if (command == "login") return CmdLogin(options, args, out, err);
  if (command == "board") return CmdBoard(options, args, out, err);
  if (command == "probe") return CmdProbe(options, args, out, err);
  if (command == "watch") return CmdWatch(options, args, out, err);
  if (command == "settings") return CmdSettings(args, out);
  if (command == "idcheck" || command == "idvalidate") {
    std::vector<std::string> rest;
    while (!args.Empty()) rest.push_back(args.Take());
    if (command == "idvalidate") return CmdIdValidate(rest, out, err);
    return CmdIdCheck({options.DeployFile, options.HomeDir, options.User}, rest, out, err);
  }
  if (command == "tel" || command == "user") {
    std::vector<std::string> rest;
    while (!args.Empty()) rest.push_back(args.Take());
    return CliView(command, options.DeployFile, options.HomeDir, options.User, options.Password, rest, out,
                   err);
  }
  if (command == "diag")
    return CliDiag(options.DeployFile, std::vector<std::string>(argv.end() - args.Left(), argv.end()), out,
                   err);
  if (command == "search" || command == "publish") {
    std::vector<std::string> rest;
    while (!args.Empty()) rest.push_back(args.Take());
    const TCliGlobals globals{options.DeployFile, options.HomeDir, options.User, options.Password};
    return command == "search" ? CliSearch(globals, rest, out, err) : CliPublish(globals, rest, out, err);
  }
  throw TUsageError{"unknown command '" + command + "'"};
}

}  // namespace

std::string SettingsPropertiesJson(std::string_view content) {
  // The password is never opened: its records are kept out of what the
  // settings object loads, and only the form of the last one is told.
  std::optional<std::string> storedPassword;
  std::string filtered;
  if (content.size() > static_cast<size_t>(INT32_MAX)) throw EReadError();  // no settings file is that large
  if (!content.empty()) {
    TZRReadOnlyMemoryStream stream(content);
    TZRDataRecord record;
    for (;;) {
      const int64_t begin = stream.GetPosition();
      if (!TZRDataReader::ReadRecord(stream, record)) break;
      const int64_t end = stream.GetPosition();
      if (SameTextAscii(record.Name, "Password"))
        storedPassword = record.Value;
      else
        filtered.append(content.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
    }
    filtered.push_back('\0');
  }
  TConfig config;
  config.LoadFromString(filtered);

  TJsonObject properties;
  for (const TZRProperty& p : config.Properties()) {
    if (p.Name() == "Password") {
      properties.Str(p.Name(), PasswordForm(storedPassword));
      continue;
    }
    const TZRPropertyValue v = p.Get();
    if (p.Kind() == TZRPropertyKind::Bool)
      properties.Bool(p.Name(), std::get<int64_t>(v) != 0);
    else if (const auto* i = std::get_if<int64_t>(&v))
      properties.Int(p.Name(), *i);
    else if (const auto* t = std::get_if<std::string>(&v))
      properties.Gbk(p.Name(), *t);
    else
      properties.Null(p.Name());
  }
  return properties.Text();
}

std::string CliUsage() {
  return "usage: wmqpt-cli [--deploy FILE] [--home DIR] [--user USER] [--password-stdin] COMMAND ...\n"
         "\n"
         "commands:\n"
         "  login [USER [PASSWORD]]      log in and show the session values\n"
         "  board CITY [--category 1|20003|20004] [--older N]\n"
         "                               log in, then list CITY's newest page and N older pages of 10\n"
         "  watch CITY [--category 1|20003|20004]\n"
         "                               log in, then print CITY's offers as they arrive until\n"
         "                               SIGINT or SIGTERM (exit 2 when the polling gives up)\n"
         "                               CITY: a city code or name (40197 or 深圳)\n"
         "  probe                        show the candidate servers and the one the probe chooses\n"
         "  settings show FILE           show the 17 properties of a settings file\n"
         "                               (the password only as sealed, plain or empty)\n"
         "  idvalidate NUMBER            the local tests of an identity number (no network)\n"
         "  idcheck NUMBER NAME [--chinanet|--cnc] [--photo FILE]\n"
         "                               check an identity number and name with the paid service\n"
         "                               (charged to the user); --photo saves the photograph\n"
         "  diag normal|service          run the network checks, one line per check as it finishes\n"
         "                               (exit 2 when a check failed)\n" +
         CliViewUsage() + CliPublishUsage() +
         "\n"
         "options:\n"
         "  --deploy FILE   deployment settings (default: WMQPT_DEPLOY, else wmqpt.deploy beside the "
         "program)\n"
         "  --home DIR      folder of the settings file (default: WMQPT_HOME, else beside the program);\n"
         "                  the settings are read and saved there as the client does\n"
         "  --user USER     the user name; when absent, WMQPT_USER\n"
         "  --password-stdin\n"
         "                  read the password from the first line of standard input; when absent,\n"
         "                  WMQPT_PASSWORD (--password PASSWORD also works but is blanked from the\n"
         "                  process list only after the start)\n"
         "  --help          this text\n"
         "\n"
         "Output: one JSON object per line (texts in UTF-8), each with a \"type\".\n"
         "Exit codes: 0 ok, 1 refused by the server, 2 network, protocol or file failure, 64 usage.\n"
         "A network or protocol failure: {\"type\":\"error\",...,\"error\":\"network\",\"message\":TEXT "
         "TO SHOW,\"detail\":CAUSE}.\n";
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in) {
  try {
    return Run(args, out, err, in);
  } catch (const TUsageError& e) {
    err << "wmqpt-cli: " << e.Text << "\n(see wmqpt-cli --help)\n";
    return kCliUsage;
  } catch (const Exception& e) {
    return EmitError(out, "", "internal", e.MessageUtf8(), kCliNetwork);
  } catch (const std::exception& e) {
    return EmitError(out, "", "internal", e.what(), kCliNetwork);
  }
}
