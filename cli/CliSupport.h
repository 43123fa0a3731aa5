// What every command of wmqpt-cli shares: the command line's words and its
// global options, the run's data module, the credentials and the login, and
// the JSON lines of errors and board pages. Each command is a function
//   int CmdX(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err)
// that reads its words from Args (TUsageError for a malformed command line,
// before anything is opened), writes its results to Out and returns the
// exit code (kCli..., cli/CliCommands.h). Other errors raised by a command
// are caught by RunCli and told as an "internal" error.
//
// Every failed exchange has one shape:
//   {"type":"error","command":C,"error":"network","message":TEXT,"detail":CAUSE}
// TEXT is the one the client shows, CAUSE the library's own account of it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/uBoardExchange.h"
#include "cli/CliCommands.h"
#include "cli/CliJson.h"

class TdmMain;
struct TDeploySettings;

// A malformed command line: the text goes to Err with a pointer to --help
// and the run exits with kCliUsage.
struct TUsageError {
  std::string Text;
};

// What the command line says before the command (UTF-8).
struct TGlobalOptions {
  std::string DeployFile;               // --deploy; empty: as the program chooses
  std::string HomeDir;                  // --home
  std::optional<std::string> User;      // --user
  std::optional<std::string> Password;  // --password, or the line --password-stdin read
  bool PasswordArgument = false;        // the password came as an argument (--password)
};

// The warning --password earns (the argument is readable by every local user
// while the program starts), naming the safer ways.
inline constexpr const char* kPasswordArgumentWarning =
    "warning: a password given with --password can be read by other users of this machine in the "
    "process list; use --password-stdin or the WMQPT_PASSWORD environment variable instead";

// Whether the global option Opt takes the next word as its value.
bool IsValueOption(std::string_view opt);

// The command line as a queue of words.
class TArgs {
 public:
  explicit TArgs(const std::vector<std::string>& args) : args_(args) {}
  bool Empty() const { return next_ >= args_.size(); }
  const std::string& Peek() const { return args_[next_]; }
  std::string Take() { return args_[next_++]; }
  // The value of option Name (the next word, whatever it is).
  std::string Value(const std::string& name);
  // The words up to the next option ("--...") or the end.
  std::vector<std::string> Words();
  size_t Left() const { return args_.size() - next_; }
  void ExpectEnd();

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
};

// The global options at the front of Args, up to the command's name.
// --password-stdin reads the first line of In at once.
TGlobalOptions ReadGlobalOptions(TArgs& args, std::istream& in);

// Text as a whole number from Min to Max; What names it in the error.
int32_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max);
// A city: a number is the code as it is (32 bits); any other text is a city
// name of the reference tables (UTF-8, as 深圳).
int32_t CityArg(const std::string& text);
// The value of --category: 1, 20003 or 20004.
int32_t CategoryArg(const std::string& text);

std::optional<std::string> Env(const char* name);

// ------------------------------------------------------------ JSON lines

// One line on Out, flushed at once.
void Emit(std::ostream& out, const TJsonObject& line);

// {"type":"error","command":Command,"error":Kind[,"result":R],"message":M[,"detail":D]};
// returns ExitCode.
int EmitError(std::ostream& out, const std::string& command, const std::string& kind,
              const std::string& messageUtf8, int exitCode,
              const std::optional<int32_t>& result = std::nullopt, const std::string& detailUtf8 = {});

// A failed exchange (exit kCliNetwork): the text the client shows, then the cause.
int EmitNetworkError(std::ostream& out, const std::string& command, const std::string& messageUtf8,
                     const std::string& detailUtf8);

// What the client shows when no server could be reached.
inline constexpr const char* kNoServerText = "网络错误，无可用服务器";

// Runs Exchange (exchanges on a logged-in session) and returns its exit
// code. A login the server refuses on a new connection gives the "refused"
// error with its result (exit 1); any other failure the network error with
// FailureText as the message and the error's text as the detail.
int RunExchange(std::ostream& out, const std::string& command, std::string_view failureText,
                const std::function<int()>& exchange);

// A board message as {"type":"message","index":...,"publisher":...}.
TJsonObject MessageLine(const TMyMsgItem& m, int32_t index, int32_t position);

// A page head {"type":"page"[,"mode":Mode],"kind":Kind,"city",...} and its
// messages. FirstIndex is the index of the page's first message from the
// newest end, TotalBefore the list's total before the page was read. A
// reset page carries no messages (the board drops them with its store).
void EmitPage(std::ostream& out, const char* mode, const char* kind, int32_t city, int32_t category,
              const TBoardPage& page, int32_t firstIndex, int32_t totalBefore);

// The newest page as "new", then up to Older older pages ("old") while
// Pager has them. TPager: TBoardPager or TSearchPager.
template <class TPager>
void EmitPages(std::ostream& out, const char* mode, int32_t city, int32_t category, TPager& pager,
               const TBoardPage& newest, int32_t older) {
  EmitPage(out, mode, "new", city, category, newest, 0, pager.Total());
  for (int32_t i = 0; i < older && pager.HasOlder(); ++i) {
    const int32_t first = pager.Read(), total = pager.Total();
    const TBoardPage page = pager.Older();
    EmitPage(out, mode, "old", city, category, page, first, total);
  }
}

// City's list in Category on Dm's session as the board reads it: the
// newest page and up to Older older pages. Exchange errors pass on.
void EmitCityList(TdmMain& dm, const char* mode, int32_t city, int32_t category, int32_t older,
                  std::ostream& out);

// ------------------------------------------------------ data module, login

// The deployment settings of the run (the deployment file's warnings go to Err).
TDeploySettings LoadDeploy(const std::string& deployFile, std::ostream& err);

// The data module of the run: the deployment file, then the settings of the
// home folder, as the program starts.
std::unique_ptr<TdmMain> OpenDataModule(const TGlobalOptions& options, std::ostream& err);

// The run's credentials as the login sends them (GBK).
struct TCredentials {
  std::string User;
  std::string Password;
};

// User and Password when given (login's arguments), else the global
// options, else WMQPT_USER and WMQPT_PASSWORD. Checked as the login window
// checks them, before anything is opened: TUsageError when either is empty.
TCredentials Credentials(const TGlobalOptions& options, std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> password = std::nullopt);

// Logs in as the login window does. Returns the exit code of a failure
// (its error line written to Out), or nothing when the session is logged in.
std::optional<int> LogIn(TdmMain& dm, const std::string& command, const TCredentials& creds,
                         std::ostream& out);

// OpenDataModule and LogIn: the logged-in data module, or null with
// ExitCode set and the error line written.
std::unique_ptr<TdmMain> OpenSession(const TGlobalOptions& options, const TCredentials& creds,
                                     const std::string& command, std::ostream& out, std::ostream& err,
                                     int& exitCode);

// The course of a command that talks to the exchange: Credentials(Options),
// OpenSession, then Body on the logged-in data module inside RunExchange
// (FailureText: the text the client shows when an exchange fails). Returns
// the exit code of the failure or Body's.
int WithSession(const TGlobalOptions& options, const std::string& command, std::string_view failureText,
                std::ostream& out, std::ostream& err, const std::function<int(TdmMain& dm)>& body);
