/*
 * Holds what every command shares: the word queue and global options, parsers for numbers, cities
 * and categories, the JSON-line writers for errors and board pages, and the path to a logged-in
 * data module. WithSession fixes the order a network command follows. Credentials come first, so
 * missing ones stop the run before anything is opened. Then OpenSession loads the deployment
 * settings, builds the data module and logs in. Finally the body runs inside RunExchange, which
 * turns exceptions into error lines. Every error path writes one JSON line to Out and returns the
 * exit code.
 */
#include "cli/CliSupport.h"

#include <charconv>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "app/uDM.h"
#include "app/uDeploy.h"
#include "app/uLogin.h"
#include "platform/AppPaths.h"
#include "protocol/uMsgTime.h"
#include "refdata/uRefData.h"

// Only these four take the next word; --password-stdin reads standard input instead, so it is not
// listed.
bool IsValueOption(std::string_view opt) {
  return opt == "--deploy" || opt == "--home" || opt == "--user" || opt == "--password";
}

// The next word is taken whatever it looks like, so "--user --home" makes "--home" the user name.
std::string TArgs::Value(const std::string& name) {
  if (Empty()) throw TUsageError{name + " needs a value"};
  return Take();
}

std::vector<std::string> TArgs::Words() {
  std::vector<std::string> words;
  while (!Empty() && !Peek().starts_with("--")) words.push_back(Take());
  return words;
}

void TArgs::ExpectEnd() {
  // For commands that take no more words; the first extra word is named in the error.
  if (!Empty()) throw TUsageError{"unexpected argument '" + Peek() + "'"};
}

namespace {

// One line of standard input without its line end: the password of
// --password-stdin.
std::string ReadSecretLine(std::istream& in) {
  std::string line;
  // getline fails only when it extracts nothing, so a last line without a line end still counts.
  // The empty check separates that case from no input at all.
  if (!std::getline(in, line) && line.empty())
    throw TUsageError{"--password-stdin: nothing on standard input"};
  // Drops the carriage return that getline leaves on a CRLF line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

TGlobalOptions ReadGlobalOptions(TArgs& args, std::istream& in) {
  TGlobalOptions options;
  // Global options end at the first word not starting with "--", which the caller takes as the
  // command name.
  while (!args.Empty() && args.Peek().starts_with("--")) {
    const std::string opt = args.Take();
    if (opt == "--deploy")
      options.DeployFile = args.Value(opt);
    else if (opt == "--home")
      options.HomeDir = args.Value(opt);
    else if (opt == "--user")
      options.User = args.Value(opt);
    else if (opt == "--password") {
      options.Password = args.Value(opt);
      // Only --password sets this flag. If both password options are given, the later one sets
      // Password.
      options.PasswordArgument = true;
    }
    else if (opt == "--password-stdin")
      options.Password = ReadSecretLine(in);
    else
      throw TUsageError{"unknown option '" + opt + "'"};
  }
  return options;
}

int32_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  // Parsed as 64 bits, so bounds up to the full int32 range can be checked before narrowing.
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no leading '+' or spaces. "12x" stops at 'x', so ptr differs from end;
  // "99999999999" against max INT32_MAX fails the range check.
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
    throw TUsageError{what + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not '" + text + "'"};
  // No bits are lost while min and max lie within the int32 range.
  return static_cast<int32_t>(value);
}

int32_t CityArg(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Text that parses entirely as a number is a code, even 0 or a negative one; only other text is
  // looked up by name.
  if (!text.empty() && ec == std::errc() && ptr == end) {
    // A number outside 32 bits skips the name lookup and reaches the error below.
    if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<int32_t>(value);
  } else {
    // The first table entry with exactly this name wins.
    for (const TCityInformation& city : CityTable())
      if (city.Name == text) return city.Code;
  }
  throw TUsageError{"unknown city '" + text + "'"};
}

int32_t CategoryArg(const std::string& text) {
  // Parsed over the whole int32 range, so a non-number gets the number message and a number that
  // is no category gets the category message.
  const int32_t category = ParseInt(text, "--category", INT32_MIN, INT32_MAX);
  if (!IsBoardCategory(category)) throw TUsageError{"--category must be 1, 20003 or 20004"};
  return category;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives nothing; one set to an empty string gives an empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ------------------------------------------------------------ JSON lines

void Emit(std::ostream& out, const TJsonObject& line) {
  // Flushed per line, so a reader sees each line as soon as it is written, even if a later step
  // blocks or fails.
  out << line.Text() << '\n' << std::flush;
}

int EmitError(std::ostream& out, const std::string& command, const std::string& kind,
              const std::string& messageUtf8, int exitCode, const std::optional<int32_t>& result,
              const std::string& detailUtf8) {
  TJsonObject line;
  // The field order is fixed: type, command and error, then the optional result, the message, and
  // the detail when it is not empty.
  line.Str("type", "error").Str("command", command).Str("error", kind);
  if (result) line.Int("result", *result);
  line.Str("message", messageUtf8);
  if (!detailUtf8.empty()) line.Str("detail", detailUtf8);
  Emit(out, line);
  return exitCode;
}

int EmitNetworkError(std::ostream& out, const std::string& command, const std::string& messageUtf8,
                     const std::string& detailUtf8) {
  // Network failures exit with kCliNetwork and never carry a result.
  return EmitError(out, command, "network", messageUtf8, kCliNetwork, std::nullopt, detailUtf8);
}

int RunExchange(std::ostream& out, const std::string& command, std::string_view failureText,
                const std::function<int()>& exchange) {
  try {
    // Catch clauses are tried in order, so an ELogin is told as refused with its result even where
    // the Exception clause would also match. Any other Exception becomes a network error with
    // FailureText, and other exception types pass to the caller.
    return exchange();
  } catch (const ELogin& e) {
    return EmitError(out, command, "refused", e.MessageUtf8(), kCliRefused, e.Result());
  } catch (const Exception& e) {
    return EmitNetworkError(out, command, std::string(failureText), e.MessageUtf8());
  }
}

namespace {

// "YYYY-MM-DD hh:mm:ss" of an MS-DOS packed date and time.
std::string DosDateTimeText(uint32_t packed) {
  const TPackedTime t = TPackedTime::Decode(packed);
  char buf[32];
  // snprintf truncates to the 32-byte buffer; a date and time in this format needs 19 characters.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  return buf;
}

}  // namespace

TJsonObject MessageLine(const TMyMsgItem& m, int32_t index, int32_t position) {
  TJsonObject line;
  // Index counts from the newest end; position is whatever the caller passes. Content, tel and
  // publisher use Gbk instead of Str.
  line.Str("type", "message")
      .Int("index", index)
      .Int("position", position)
      .Int("key", m.Key)
      .Str("pubTime", DosDateTimeText(m.PubTime))
      .Int("state", m.State)
      .Int("category", m.Category)
      .Int("location", m.Location)
      .Gbk("content", m.Content())
      .Gbk("tel", m.Tel())
      .Gbk("publisher", m.Publisher());
  return line;
}

void EmitPage(std::ostream& out, const char* mode, const char* kind, int32_t city, int32_t category,
              const TBoardPage& page, int32_t firstIndex, int32_t totalBefore) {
  TJsonObject head;
  head.Str("type", "page");
  // A null mode leaves the key out.
  if (mode != nullptr) head.Str("mode", mode);
  head.Str("kind", kind)
      .Int("city", city)
      .Int("category", category)
      .Bool("reset", page.Reset)
      .Int("total", page.Reset ? 0 : totalBefore)
      .Int("first", firstIndex)
      .Int("count", static_cast<int64_t>(page.Items.size()));
  Emit(out, head);
  if (page.Reset) return;
  for (size_t k = 0; k < page.Items.size(); ++k) {
    const int32_t index = firstIndex + static_cast<int32_t>(k);
    // Position counts back from TotalBefore. For example, with TotalBefore 50 and FirstIndex 20
    // the first message has index 20 and position 30, and the next has index 21 and position 29.
    Emit(out, MessageLine(page.Items[k], index, totalBefore - index));
  }
}

void EmitCityList(TdmMain& dm, const char* mode, int32_t city, int32_t category, int32_t older,
                  std::ostream& out) {
  TBoardExchange exchange(dm.Channel());
  TBoardPager pager(exchange);
  // Start reads the newest page; EmitPages then asks the pager for its totals and older pages.
  const TBoardPage newest = pager.Start(city, category);
  EmitPages(out, mode, city, category, pager, newest, older);
}

// ------------------------------------------------------ data module, login

TDeploySettings LoadDeploy(const std::string& deployFile, std::ostream& err) {
  TDeploySettings deploy;
  // The choice comes from the executable's location and --deploy, and the chosen file and its
  // Required flag pass to Load.
  const TDeployFileChoice choice = ChooseDeployFile(ExecutablePath(), deployFile);
  deploy.Load(choice.FileName, choice.Required);
  // Warnings go to Err, so they never mix with the JSON lines on Out.
  for (const std::string& warning : deploy.Warnings) err << "wmqpt-cli: " << warning << '\n';
  return deploy;
}

std::unique_ptr<TdmMain> OpenDataModule(const TGlobalOptions& options, std::ostream& err) {
  TdmMainOptions dmOptions;
  dmOptions.HomeDir = options.HomeDir;
  dmOptions.Deploy = LoadDeploy(options.DeployFile, err);
  // The options are moved into the data module, which the caller owns through the returned
  // pointer.
  return std::make_unique<TdmMain>(std::move(dmOptions));
}

TCredentials Credentials(const TGlobalOptions& options, std::optional<std::string> user,
                         std::optional<std::string> password) {
  // An explicit argument wins, then the global option, then the environment. A given but empty
  // --user still beats WMQPT_USER.
  if (!user) user = options.User ? options.User : Env("WMQPT_USER");
  if (!password) password = options.Password ? options.Password : Env("WMQPT_PASSWORD");
  TCredentials creds;
  // A missing value becomes an empty string. A false result from LoginTexts becomes a usage error,
  // raised before any data module is opened.
  if (!LoginTexts(user.value_or(""), password.value_or(""), creds.User, creds.Password))
    throw TUsageError{std::string(kLoginIncompleteText) +
                      " (USER and PASSWORD, or WMQPT_USER and WMQPT_PASSWORD)"};
  return creds;
}

std::optional<int> LogIn(TdmMain& dm, const std::string& command, const TCredentials& creds,
                         std::ostream& out) {
  TLoginOutcome outcome;
  try {
    outcome = LoginOnce(dm, creds.User, creds.Password);
  } catch (const Exception& e) {
    // No server could be reached.
    return EmitNetworkError(out, command, kNoServerText, e.MessageUtf8());
  }
  // lkOk is the only success. A refusal carries the server's result, and a network error falls
  // through to the network error line below.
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

std::unique_ptr<TdmMain> OpenSession(const TGlobalOptions& options, const TCredentials& creds,
                                     const std::string& command, std::ostream& out, std::ostream& err,
                                     int& exitCode) {
  std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  // On a failed login the data module is destroyed here, and only the exit code reaches the
  // caller.
  if (const std::optional<int> failed = LogIn(*dm, command, creds, out)) {
    exitCode = *failed;
    return nullptr;
  }
  exitCode = kCliOk;
  return dm;
}

int WithSession(const TGlobalOptions& options, const std::string& command, std::string_view failureText,
                std::ostream& out, std::ostream& err, const std::function<int(TdmMain& dm)>& body) {
  const TCredentials creds = Credentials(options);
  // OpenSession overwrites this on every path.
  int failed = kCliOk;
  const std::unique_ptr<TdmMain> dm = OpenSession(options, creds, command, out, err, failed);
  // Null means the error line is already written.
  if (!dm) return failed;
  // The body runs on the data module owned here, which lives until WithSession returns, so
  // references taken in the body stay valid.
  return RunExchange(out, command, failureText, [&] { return body(*dm); });
}
