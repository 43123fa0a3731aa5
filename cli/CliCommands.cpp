/*
 * The command layer of the client: Run answers --help, reads the global options through TArgs,
 * takes the command name and hands the same TArgs to the matching function of kCommands, which
 * parses the rest and writes JSON lines to Out. RunCli wraps Run. It turns a TUsageError into
 * plain text on Err with exit 64, and any other exception into an "internal" error line with exit
 * 2, naming the command once Run has recorded it. login, board and watch log in through
 * OpenSession or WithSession, while probe and settings work without a login.
 * SettingsPropertiesJson strips the password records before the settings object sees the file.
 */
#include "cli/CliCommands.h"

#include <poll.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "cli/CliDiag.h"
#include "cli/CliIdCheck.h"
#include "cli/CliPublish.h"
#include "cli/CliSupport.h"
#include "cli/CliView.h"
#include "cli/CliWatch.h"
#include "platform/DataProtection.h"
#include "platform/QuitSignals.h"
#include "zrbase/ZRData.h"
#include "zrbase/ZRStream.h"

namespace {

// Reads the handler's current server while the exchange lock is held; a client without a handler
// gives an empty string.
std::string CurrentServer(TTcpClient& client) {
  auto lock = client.LockExchange();
  const TZRTCPMSClientHandler* handler = client.Handler();
  return handler ? handler->Current() : std::string();
}

// ------------------------------------------------------------------ login

int CmdLogin(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  // The first word is the user and the second the password; a password taken here sat in the
  // process list, hence the warning.
  std::optional<std::string> user, password;
  if (!args.Empty()) user = args.Take();
  if (!args.Empty()) {
    password = args.Take();
    err << kPasswordArgumentWarning << '\n';
  }
  // A third word is a usage error.
  args.ExpectEnd();
  const TCredentials creds = Credentials(options, user, password);

  int failed = kCliOk;
  // OpenSession reports its own failure; on a null result the exit code it left in Failed is
  // returned.
  const std::unique_ptr<TdmMain> dm = OpenSession(options, creds, "login", out, err, failed);
  if (!dm) return failed;

  const std::shared_ptr<const TSession> session = dm->Session();
  // The configuration is copied once; firstDay is true when FirstRun equals LastRun.
  const TSettings config = dm->Config().Value();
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
      .Int("firstRun", config.FirstRun)
      .Int("lastRun", config.LastRun)
      .Bool("firstDay", config.FirstRun == config.LastRun)
      .Gbk("areaServer", config.AreaServer);
  Emit(out, line);
  return kCliOk;
}

// ------------------------------------------------------------------ board

int CmdBoard(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  if (args.Empty()) throw TUsageError{"board needs a CITY"};
  const int32_t city = CityArg(args.Take());
  // By default every category and no older pages, so only the newest page is listed.
  int32_t category = bcAll, older = 0;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt == "--category")
      category = CategoryArg(args.Value(opt));
    else if (opt == "--older")
      older = ParseInt(args.Value(opt), "--older", 0, INT32_MAX);
    else
      throw TUsageError{"unknown board option '" + opt + "'"};
  }
  // The lambda runs with a logged-in data module, and its result is the command's exit code.
  return WithSession(options, "board", kLoginNetworkErrorText, out, err, [&](TdmMain& dm) {
    EmitCityList(dm, nullptr, city, category, older, out);
    return kCliOk;
  });
}

// ------------------------------------------------------------------ watch

int CmdWatch(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  if (args.Empty()) throw TUsageError{"watch needs a CITY"};
  const int32_t city = CityArg(args.Take());
  int32_t category = bcAll;
  TWatchOptions watch;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt == "--category")
      category = CategoryArg(args.Value(opt));
    else if (opt == "--exit-on-failure")
      watch.ExitOnFailure = true;
    else
      throw TUsageError{"unknown watch option '" + opt + "'"};
  }
  return WithSession(options, "watch", kLoginNetworkErrorText, out, err, [&](TdmMain& dm) {
    // The stop test polls the quit descriptor with a zero timeout, so it never blocks the watch
    // loop; a negative descriptor means the watch never stops on a signal.
    const int quit = QuitSignalDescriptor();
    return CliWatch(
        dm, city, category, out,
        [quit] {
          pollfd p{quit, POLLIN, 0};
          return quit >= 0 && ::poll(&p, 1, 0) > 0;
        },
        watch);
  });
}

// ------------------------------------------------------------------ probe

int CmdProbe(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  args.ExpectEnd();
  // probe needs no login: only the data module is opened, so the server selection can be seen on
  // its own.
  std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  TTcpClient& client = dm->TcpClient();
  std::vector<std::string> candidates;
  std::string chosen;
  bool spare = false;
  try {
    // The lock is held across selection and both reads, so the candidates and the chosen server
    // come from the same selection.
    auto lock = client.LockExchange();
    TZRTCPMSClientHandler* handler = client.Handler();
    // Without a handler a GBK message is raised, and the catch below reports it as a network
    // error.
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
  // The probe line is written even when nothing was chosen; an error line then follows it, with
  // exit 2.
  if (chosen.empty()) return EmitNetworkError(out, "probe", kNoServerText, "no candidate was chosen");
  return kCliOk;
}

// --------------------------------------------------------------- settings

const char* PasswordForm(const std::optional<std::string>& stored) {
  // An absent or empty value is "empty", a value TDataProtection recognises is "sealed", and
  // anything else is "plain".
  if (!stored || stored->empty()) return "empty";
  return TDataProtection::IsProtected(*stored) ? "sealed" : "plain";
}

int CmdSettings(const TGlobalOptions&, TArgs& args, std::ostream& out, std::ostream&) {
  // The word is taken only when there is one; any word but "show" is a usage error.
  if (args.Empty() || args.Take() != "show") throw TUsageError{"settings needs 'show FILE'"};
  if (args.Empty()) throw TUsageError{"settings show needs a FILE"};
  const std::string file = args.Take();
  args.ExpectEnd();

  std::string properties;
  try {
    TMemoryStream content;
    // The file is opened for reading with writers shut out and loaded whole into memory before
    // parsing.
    TFileStream in(file, fmOpenRead | fmShareDenyWrite);
    content.LoadFromStream(in);
    properties = SettingsPropertiesJson(content.View());
  } catch (const Exception& e) {
    // Open, read and parse failures all become a "file" error line with exit 2.
    return EmitError(out, "settings", "file", e.MessageUtf8(), kCliNetwork);
  }
  TJsonObject line;
  // The properties are already JSON text, so they go in raw.
  line.Str("type", "settings").Str("file", file).Raw("properties", properties);
  Emit(out, line);
  return kCliOk;
}

// ------------------------------------------------------------------- main

using TCommandFunction = int (*)(const TGlobalOptions&, TArgs&, std::ostream&, std::ostream&);

struct TCommand {
  std::string_view Name;
  TCommandFunction Run;
};

// Lookup runs in table order and the first equal name wins, so each name must appear once.
constexpr TCommand kCommands[] = {
    {"login", CmdLogin},       {"board", CmdBoard}, {"watch", CmdWatch},           {"probe", CmdProbe},
    {"settings", CmdSettings}, {"diag", CmdDiag},   {"idvalidate", CmdIdValidate}, {"idcheck", CmdIdCheck},
    {"tel", CmdTel},           {"user", CmdUser},   {"search", CmdSearch},         {"publish", CmdPublish},
};

// Command receives the command's name as soon as it is known.
int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, std::istream& in,
        std::string& command) {
  // --help wins wherever it stands.
  if (std::find(argv.begin(), argv.end(), "--help") != argv.end()) {
    // --help counts anywhere, even as the value of an option: "--user --help" prints the usage as
    // well.
    out << CliUsage();
    return kCliOk;
  }
  TArgs args(argv);
  // Global options are consumed before the command name, so they must come before it.
  const TGlobalOptions options = ReadGlobalOptions(args, in);
  if (options.PasswordArgument) err << kPasswordArgumentWarning << '\n';
  if (args.Empty()) throw TUsageError{"no command given"};
  const std::string name = args.Take();
  for (const TCommand& c : kCommands) {
    if (c.Name != name) continue;
    // The name is recorded before the command runs, so an exception inside it still gives an error
    // line that names the command.
    command = name;
    return c.Run(options, args, out, err);
  }
  throw TUsageError{"unknown command '" + name + "'"};
}

}  // namespace

// Builds the properties JSON from the records of the settings file, with the password reported
// only by its form.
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
      // Each record's bytes are copied by the stream positions before and after it, so the
      // filtered text keeps the file's own encoding byte for byte; for duplicates, only the last
      // Password record's value is kept.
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
  // Empty content loads an empty string.
  config.LoadFromString(filtered);

  TJsonObject properties;
  for (const TZRProperty& p : config.Properties()) {
    if (p.Name() == "Password") {
      // The Password property is reported by form from the record kept aside, never from the
      // settings object.
      properties.Str(p.Name(), PasswordForm(storedPassword));
      continue;
    }
    const TZRPropertyValue v = p.Get();
    // A Bool property holds an int64 (nonzero is true), other integers stay numbers, strings are
    // converted from GBK, and any other value becomes null.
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
  // The help text joins its own literals with the usage texts of the view and publish commands.
  return "usage: wmqpt-cli [--deploy FILE] [--home DIR] [--user USER] [--password-stdin] COMMAND ...\n"
         "\n"
         "commands:\n"
         "  login [USER [PASSWORD]]      log in and show the session values\n"
         "  board CITY [--category 1|20003|20004] [--older N]\n"
         "                               log in, then list CITY's newest page and N older pages of 10\n"
         "  watch CITY [--category 1|20003|20004] [--exit-on-failure]\n"
         "                               log in, then print CITY's offers as they arrive until\n"
         "                               SIGINT or SIGTERM; through an outage it prints an\n"
         "                               \"offline\" line (with when it tries again: after 5 s,\n"
         "                               doubling to 120 s), an \"online\" line when it is back,\n"
         "                               then the offers that arrived meanwhile, each once;\n"
         "                               --exit-on-failure: a \"paused\" line and exit 2 when the\n"
         "                               polling fails instead\n"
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
         "  CITY, wherever it stands: a city code or name (40197 or 深圳)\n"
         "\n"
         "options:\n"
         "  --deploy FILE   deployment settings (default: WMQPT_DEPLOY, else wmqpt.deploy beside the "
         "program)\n"
         "  --home DIR      folder of the settings file (default: WMQPT_HOME, else beside the program);\n"
         "                  the settings are read and saved there as the client does\n"
         "  --user USER     the user name; when absent, WMQPT_USER\n"
         "  --password-stdin\n"
         "                  read the password from the first line of standard input; when absent,\n"
         "                  WMQPT_PASSWORD (--password PASSWORD and login's PASSWORD also work,\n"
         "                  with a warning: other users can read them in the process list while\n"
         "                  the program starts)\n"
         "  --help          this text\n"
         "\n"
         "Output: one JSON object per line (texts in UTF-8), each with a \"type\".\n"
         "Exit codes: 0 ok, 1 refused by the server, 2 network, protocol or file failure, 64 usage.\n"
         "A network or protocol failure: {\"type\":\"error\",...,\"error\":\"network\",\"message\":TEXT "
         "TO SHOW,\"detail\":CAUSE}.\n";
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in) {
  std::string command;
  // Command stays empty when the failure comes before a command name is found, so an early
  // internal error names no command.
  try {
    return Run(args, out, err, in, command);
  } catch (const TUsageError& e) {
    err << "wmqpt-cli: " << e.Text << "\n(see wmqpt-cli --help)\n";
    return kCliUsage;
  } catch (const Exception& e) {
    return EmitError(out, command, "internal", e.MessageUtf8(), kCliNetwork);
  } catch (const std::exception& e) {
    return EmitError(out, command, "internal", e.what(), kCliNetwork);
  }
}
