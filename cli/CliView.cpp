#include "cli/CliView.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "app/uDM.h"
#include "app/uDeploy.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uBoardExchange.h"
#include "board/uViewLogic.h"
#include "cli/CliCommands.h"
#include "cli/CliJson.h"
#include "platform/AppPaths.h"

namespace {

struct TUsage {
  std::string Text;
};

int32_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
    throw TUsage{what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                 ", not '" + text + "'"};
  return static_cast<int32_t>(value);
}

void Emit(std::ostream& out, const TJsonObject& line) {
  out << line.Text() << '\n' << std::flush;
}

int Error(std::ostream& out, const std::string& command, const std::string& kind, const std::string& message,
          int exitCode) {
  TJsonObject line;
  line.Str("type", "error").Str("command", command).Str("error", kind).Str("message", message);
  Emit(out, line);
  return exitCode;
}

// The board of one message: the view sees a list of Total messages with
// the wanted one selected; the command line has nothing to pause.
class TOneMessageBoard : public TViewBoard {
 public:
  TOneMessageBoard(int32_t city, int32_t category, int32_t total, int32_t position, TMyMsgItem slot)
      : city_(city), category_(category), total_(total), sel_(total - position), slot_(std::move(slot)) {}
  int32_t SelIndex() const override { return sel_; }
  int32_t Count() const override { return total_; }
  int32_t Total() const override { return total_; }
  TMyMsgItem& Slot(int32_t) override { return slot_; }
  bool ListShown() const override { return true; }
  int32_t BoardCity() const override { return city_; }
  int32_t BoardCategory() const override { return category_; }
  void PauseRefresh() override {}
  void ResumeRefresh() override {}
  void RequeueMessage(int32_t) override {}

 private:
  int32_t city_, category_, total_, sel_;
  TMyMsgItem slot_;
};

class TEmptyBoard : public TViewBoard {
 public:
  int32_t SelIndex() const override { return 0; }
  int32_t Count() const override { return 0; }
  int32_t Total() const override { return 0; }
  TMyMsgItem& Slot(int32_t) override { return none_; }
  bool ListShown() const override { return false; }
  int32_t BoardCity() const override { return 0; }
  int32_t BoardCategory() const override { return 0; }
  void PauseRefresh() override {}
  void ResumeRefresh() override {}
  void RequeueMessage(int32_t) override {}

 private:
  TMyMsgItem none_;
};

class TScope {
 public:
  explicit TScope(TdmMain& dm) { dmMain = &dm; }
  ~TScope() { dmMain = nullptr; }
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;
};

int Tel(TdmMain& dm, const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) throw TUsage{"tel needs a POSITION"};
  const int32_t position = ParseInt(args[0], "POSITION", 1, INT32_MAX);
  int32_t city = dm.HomeCity, category = bcAll;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) throw TUsage{"unknown tel option '" + opt + "'"};
    if (opt == "--city") {
      city = ParseInt(args[++i], "--city", INT32_MIN, INT32_MAX);
    } else if (opt == "--category") {
      category = ParseInt(args[++i], "--category", INT32_MIN, INT32_MAX);
      if (!IsBoardCategory(category)) throw TUsage{"--category must be 1, 20003 or 20004"};
    } else {
      throw TUsage{"unknown tel option '" + opt + "'"};
    }
  }
  TBoardExchange exchange(dm.TcpClient(), SessionPreamble(dm));
  const TBoardPage newest = exchange.FetchNew(city, category, 0, 0);
  if (position > newest.Total)
    return Error(out, "tel", "position",
                 "position " + std::to_string(position) + " is beyond the list's " +
                     std::to_string(newest.Total) + " messages",
                 kCliNetwork);
  const TBoardPage page = exchange.FetchOld(city, category, position, 1);
  if (page.Reset || page.Items.empty())
    return Error(out, "tel", "position", "the message did not arrive", kCliNetwork);
  const std::string code = page.Items[0].Tel;
  TOneMessageBoard board(city, category, newest.Total, position, page.Items[0]);
  TClientChannel channel(dm);
  TMsgView view(channel, board, dm.Config(), dm.Deploy().SharedTexts);
  const auto shown = view.OpenSelected();
  if (!shown) return Error(out, "tel", "deleted", "the message is deleted", kCliRefused);
  TJsonObject line;
  line.Str("type", "tel")
      .Int("position", position)
      .Int("key", shown->Key)
      .Gbk("code", code)
      .Gbk("tel", shown->Tel)
      .Gbk("publisher", shown->Publisher)
      .Bool("asked", code.empty() || code == "$1" || code[0] != '$');
  Emit(out, line);
  return kCliOk;
}

int User(TdmMain& dm, const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1 || args[0].empty()) throw TUsage{"user needs one NAME"};
  TEmptyBoard board;
  TClientChannel channel(dm);
  TMsgView view(channel, board, dm.Config(), dm.Deploy().SharedTexts);
  const auto d = view.GetUserInfo(Utf8ToGbk(args[0]));
  if (!d) return Error(out, "user", "login", "not logged in", kCliRefused);
  TJsonObject line;
  line.Str("type", "user")
      .Str("user", d->UserName)
      .Str("city", d->City)
      .Str("level", d->Level)
      .Str("website", d->WebSite)
      .Str("tel1", d->Tel1)
      .Str("tel2", d->Tel2)
      .Str("mobile", d->Mobile)
      .Str("netNumber", d->NetNumber)
      .Str("realName", d->RealName)
      .Str("nickName", d->NickName)
      .Str("company", d->Company)
      .Str("address", d->Address)
      .Str("url", d->Url);
  Emit(out, line);
  return kCliOk;
}

}  // namespace

int CliView(const std::string& command, const std::string& deployFile, const std::string& homeDir,
            const std::optional<std::string>& user, const std::optional<std::string>& password,
            const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (command == "tel" && args.empty()) throw TUsage{"tel needs a POSITION"};
    if (command == "user" && (args.size() != 1 || args[0].empty())) throw TUsage{"user needs one NAME"};
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    std::string loginUser, loginPassword;
    if (!LoginTexts(user ? *user : env("WMQPT_USER").value_or(""),
                    password ? *password : env("WMQPT_PASSWORD").value_or(""), loginUser, loginPassword))
      throw TUsage{std::string(kLoginIncompleteText) +
                   " (--user and --password, or WMQPT_USER and WMQPT_PASSWORD)"};

    TdmMainOptions options;
    options.HomeDir = homeDir;
    const TDeployFileChoice choice = ChooseDeployFile(ExecutablePath(), deployFile);
    options.Deploy.Load(choice.FileName, choice.Required);
    for (const std::string& warning : options.Deploy.Warnings) err << "wmqpt-cli: " << warning << '\n';
    auto dm = std::make_unique<TdmMain>(std::move(options));
    TScope scope(*dm);
    TLoginOutcome outcome;
    try {
      outcome = LoginOnce(*dm, loginUser, loginPassword);
    } catch (const Exception& e) {
      return Error(out, command, "network", e.MessageUtf8(), kCliNetwork);
    }
    if (outcome.Kind == TLoginOutcome::lkRefused)
      return Error(out, command, "refused", outcome.Message, kCliRefused);
    if (outcome.Kind == TLoginOutcome::lkNetworkError)
      return Error(out, command, "network", outcome.Message, kCliNetwork);
    try {
      return command == "tel" ? Tel(*dm, args, out) : User(*dm, args, out);
    } catch (const TUsage&) {
      throw;
    } catch (const Exception& e) {
      return Error(out, command, "network", e.MessageUtf8(), kCliNetwork);
    }
  } catch (const TUsage& e) {
    err << "wmqpt-cli: " << e.Text << "\n(see wmqpt-cli --help)\n";
    return kCliUsage;
  } catch (const std::exception& e) {
    return Error(out, command, "internal", e.what(), kCliNetwork);
  }
}

std::string CliViewUsage() {
  return "  tel POSITION [--city CITY] [--category 1|20003|20004]\n"
         "                               log in, then show the telephone text of the message at POSITION\n"
         "                               (as board prints it) of CITY's list (default: the home city)\n"
         "  user NAME                    log in, then show the publisher details of NAME\n";
}
