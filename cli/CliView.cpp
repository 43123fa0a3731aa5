/*
 * Implements the tel and user commands, both run inside WithSession, so the city default and every
 * exchange come after login. Tel fetches the newest page of a city's list to learn its total, then
 * fetches the single message at the requested position. It wraps that message in TOneMessage so
 * the message view can open it as its selected slot. It then prints the fetched telephone code
 * beside the telephone and publisher the view returns. User asks the message view for one user's
 * details by name.
 */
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

// The message the tel command asks about, at its position in City's list;
// the command line keeps no board to reload.
class TOneMessage : public TSelectedSlot {
 public:
  // Holds its own copy of the message, so the pointer from Selected is valid only while this
  // object lives.
  TOneMessage(TMyMsgItem slot, TSlotPlace place) : slot_(std::move(slot)), place_(place) {}
  TMyMsgItem* Selected() override { return &slot_; }
  TSlotPlace Place() const override { return place_; }
  void Reload(int64_t) override {}

 private:
  TMyMsgItem slot_;
  TSlotPlace place_;
};

int Tel(TdmMain& dm, int32_t position, int32_t city, int32_t category, std::ostream& out) {
  TBoardExchange exchange(dm.Channel());
  const TBoardPage newest = exchange.FetchNew(city, category, 0, 0);
  // Positions run from 1 to the newest page's Total; a larger one is refused before the message is
  // fetched.
  if (position > newest.Total)
    return EmitError(out, "tel", "position",
                     "position " + std::to_string(position) + " is beyond the list's " +
                         std::to_string(newest.Total) + " messages",
                     kCliNetwork);
  // Fetches the message at Position; a reset or empty page means it did not arrive.
  const TBoardPage page = exchange.FetchOld(city, category, position, 1);
  if (page.Reset || page.Items.empty())
    return EmitError(out, "tel", "position", "the message did not arrive", kCliNetwork);
  // The code is taken from the fetched message before the view opens it, so the line shows both
  // the raw code and what the view returns.
  const std::string code = page.Items[0].Tel();
  TOneMessage message(page.Items[0], {position, city, category});
  TMsgView view(dm.Channel(), message, NoBoardPause(), dm.Config(), dm.Deploy().SharedTexts);
  const auto shown = view.OpenSelected();
  // An empty result from OpenSelected is told as a deleted message with kCliRefused.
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
  // A user lookup needs no selected slot.
  TMsgView view(dm.Channel(), NoSelectedSlot(), NoBoardPause(), dm.Config(), dm.Deploy().SharedTexts);
  // The UTF-8 name is converted to GBK for the lookup; an empty result is told as not logged in.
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
  // Positions start at 1.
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
    // The home city is read inside the body because the session exists only after login.
    return Tel(dm, position, city.value_or(dm.Session()->HomeCity), category, out);
  });
}

int CmdUser(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  // Exactly one word must remain, and it must not be empty.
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
