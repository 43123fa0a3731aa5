#include "cli/CliView.h"

#include <memory>
#include <optional>
#include <ostream>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uViewLogic.h"
#include "cli/CliSupport.h"
#include "protocol/uMsgTel.h"

namespace {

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

int Tel(TdmMain& dm, int32_t position, int32_t city, int32_t category, std::ostream& out) {
  TBoardExchange exchange(dm.Channel());
  const TBoardPage newest = exchange.FetchNew(city, category, 0, 0);
  if (position > newest.Total)
    return EmitError(out, "tel", "position",
                     "position " + std::to_string(position) + " is beyond the list's " +
                         std::to_string(newest.Total) + " messages",
                     kCliNetwork);
  const TBoardPage page = exchange.FetchOld(city, category, position, 1);
  if (page.Reset || page.Items.empty())
    return EmitError(out, "tel", "position", "the message did not arrive", kCliNetwork);
  const std::string code = page.Items[0].Tel();
  TOneMessageBoard board(city, category, newest.Total, position, page.Items[0]);
  TMsgView view(dm.Channel(), board, dm.Config(), dm.Deploy().SharedTexts);
  const auto shown = view.OpenSelected();
  if (!shown) return EmitError(out, "tel", "deleted", "the message is deleted", kCliRefused);
  TJsonObject line;
  line.Str("type", "tel")
      .Int("position", position)
      .Int("key", shown->Key)
      .Gbk("code", code)
      .Gbk("tel", shown->Tel())
      .Gbk("publisher", shown->Publisher())
      .Bool("asked", TelAsksServer(code));
  Emit(out, line);
  return kCliOk;
}

int User(TdmMain& dm, const std::string& nameUtf8, std::ostream& out) {
  TEmptyBoard board;
  TMsgView view(dm.Channel(), board, dm.Config(), dm.Deploy().SharedTexts);
  const auto d = view.GetUserInfo(Utf8ToGbk(nameUtf8));
  if (!d) return EmitError(out, "user", "login", "not logged in", kCliRefused);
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

int CmdTel(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  if (args.Empty()) throw TUsageError{"tel needs a POSITION"};
  const int32_t position = ParseInt(args.Take(), "POSITION", 1, INT32_MAX);
  std::optional<int32_t> city;
  int32_t category = bcAll;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt == "--city")
      city = CityArg(args.Value(opt));
    else if (opt == "--category")
      category = CategoryArg(args.Value(opt));
    else
      throw TUsageError{"unknown tel option '" + opt + "'"};
  }
  return WithSession(options, "tel", kLoginNetworkErrorText, out, err, [&](TdmMain& dm) {
    return Tel(dm, position, city.value_or(dm.Session()->HomeCity), category, out);
  });
}

int CmdUser(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  if (args.Left() != 1 || args.Peek().empty()) throw TUsageError{"user needs one NAME"};
  const std::string name = args.Take();
  return WithSession(options, "user", kLoginNetworkErrorText, out, err,
                     [&](TdmMain& dm) { return User(dm, name, out); });
}

std::string CliViewUsage() {
  return "  tel POSITION [--city CITY] [--category 1|20003|20004]\n"
         "                               log in, then show the telephone text of the message at POSITION\n"
         "                               (as board prints it) of CITY's list (default: the home city)\n"
         "  user NAME                    log in, then show the publisher details of NAME\n";
}
