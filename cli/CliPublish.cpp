#include "cli/CliPublish.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "app/uDM.h"
#include "app/uDeploy.h"
#include "app/uLogin.h"
#include "board/uBoardExchange.h"
#include "refdata/uRefData.h"
#include "board/uSearchQuery.h"
#include "cli/CliCommands.h"
#include "cli/CliJson.h"
#include "platform/AppPaths.h"
#include "publish/uPublish.h"

namespace {

struct TUsage {
  std::string Text;
};

void Emit(std::ostream& out, const TJsonObject& line) {
  out << line.Text() << '\n' << std::flush;
}

int EmitError(std::ostream& out, const std::string& command, const std::string& kind, const std::string& text,
              int exitCode, std::optional<int32_t> result = std::nullopt) {
  TJsonObject line;
  line.Str("type", "error").Str("command", command).Str("error", kind);
  if (result) line.Int("result", *result);
  line.Str("message", text);
  Emit(out, line);
  return exitCode;
}

int32_t ParseInt(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
    throw TUsage{what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                 ", not '" + text + "'"};
  return static_cast<int32_t>(value);
}

int32_t ParseCity(const std::string& text, const std::string& what) {
  const int32_t city = ParseInt(text, what, 1, INT32_MAX);
  if (CityName(city).empty()) throw TUsage{what + " " + text + " is not a known city code"};
  return city;
}

// The words of Args from Next up to the next option.
std::vector<std::string> Words(const std::vector<std::string>& args, size_t& next) {
  std::vector<std::string> words;
  while (next < args.size() && !args[next].starts_with("--")) words.push_back(args[next++]);
  return words;
}

std::string Value(const std::vector<std::string>& args, size_t& next, const std::string& option) {
  if (next >= args.size()) throw TUsage{option + " needs a value"};
  return args[next++];
}

// The session of the run, logged in; null (with the error written) when the
// login failed. Credentials are checked before anything is opened.
struct TRun {
  std::unique_ptr<TdmMain> Dm;
};

int OpenRun(const TCliGlobals& globals, const std::string& command, TRun& run, std::ostream& out,
            std::ostream& err) {
  std::string user, password;
  const std::string typedUser =
      globals.User ? *globals.User : (std::getenv("WMQPT_USER") ? std::getenv("WMQPT_USER") : "");
  const std::string typedPassword =
      globals.Password ? *globals.Password
                       : (std::getenv("WMQPT_PASSWORD") ? std::getenv("WMQPT_PASSWORD") : "");
  if (!LoginTexts(typedUser, typedPassword, user, password))
    throw TUsage{std::string(kLoginIncompleteText) +
                 " (USER and PASSWORD, or WMQPT_USER and WMQPT_PASSWORD)"};

  TdmMainOptions options;
  options.HomeDir = globals.HomeDir;
  const TDeployFileChoice choice = ChooseDeployFile(ExecutablePath(), globals.DeployFile);
  options.Deploy.Load(choice.FileName, choice.Required);
  for (const std::string& warning : options.Deploy.Warnings) err << "wmqpt-cli: " << warning << '\n';
  run.Dm = std::make_unique<TdmMain>(std::move(options));

  TLoginOutcome outcome;
  try {
    outcome = LoginOnce(*run.Dm, user, password);
  } catch (const Exception& e) {
    return EmitError(out, command, "network", e.MessageUtf8(), kCliNetwork);
  }
  if (outcome.Kind == TLoginOutcome::lkRefused)
    return EmitError(out, command, "refused", outcome.Message, kCliRefused, outcome.Result);
  if (outcome.Kind == TLoginOutcome::lkNetworkError)
    return EmitError(out, command, "network", outcome.Message, kCliNetwork);
  return kCliOk;
}

// "YYYY-MM-DD hh:mm:ss" of an MS-DOS packed date and time.
std::string DosDateTimeText(uint32_t packed) {
  const unsigned date = packed >> 16, time = packed & 0xFFFF;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15,
                date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return buf;
}

void EmitPage(std::ostream& out, const char* mode, const char* kind, int32_t city, int32_t category,
              const TBoardPage& page, int32_t firstIndex, int32_t totalBefore) {
  TJsonObject head;
  head.Str("type", "page")
      .Str("mode", mode)
      .Str("kind", kind)
      .Int("city", city)
      .Int("category", category)
      .Bool("reset", page.Reset)
      .Int("total", page.Reset ? 0 : totalBefore)
      .Int("first", firstIndex)
      .Int("count", static_cast<int64_t>(page.Items.size()));
  Emit(out, head);
  if (page.Reset) return;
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

// ------------------------------------------------------------------ search

int Search(const TCliGlobals& globals, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  size_t next = 0;
  if (args.empty() || args[0].starts_with("--")) throw TUsage{"search needs a CITY"};
  const int32_t city = ParseInt(args[next++], "CITY", INT32_MIN, INT32_MAX);
  int32_t category = bcAll, older = 0;
  TKeywordList all, any;
  while (next < args.size()) {
    const std::string opt = args[next++];
    if (opt == "--all" || opt == "--any") {
      const std::vector<std::string> words = Words(args, next);
      if (words.empty()) throw TUsage{opt + " needs at least one word"};
      for (const std::string& w : words) (opt == "--all" ? all : any).Add(w);
    } else if (opt == "--category") {
      category = ParseInt(Value(args, next, opt), opt, INT32_MIN, INT32_MAX);
      if (!IsBoardCategory(category)) throw TUsage{"--category must be 1, 20003 or 20004"};
    } else if (opt == "--older") {
      older = ParseInt(Value(args, next, opt), opt, 0, INT32_MAX);
    } else {
      throw TUsage{"unknown search option '" + opt + "'"};
    }
  }
  TSearchQuery query;
  try {
    query = MakeSearchQuery(city, category, all.Entries(), any.Entries());
  } catch (const ESearchText& e) {
    // Refused before anything is opened.
    return EmitError(out, "search", "input", e.MessageUtf8(), kCliUsage);
  }

  TRun run;
  if (const int failed = OpenRun(globals, "search", run, out, err); failed != kCliOk) return failed;
  try {
    if (query.IsList()) {
      TBoardExchange exchange(run.Dm->Channel());
      TBoardPager pager(exchange);
      TBoardPage page = pager.Start(city, category);
      EmitPage(out, "list", "new", city, category, page, 0, pager.Total());
      for (int32_t i = 0; i < older && pager.HasOlder(); ++i) {
        const int32_t first = pager.Read(), total = pager.Total();
        page = pager.Older();
        EmitPage(out, "list", "old", city, category, page, first, total);
      }
      return kCliOk;
    }
    TSearchExchange exchange(run.Dm->Channel());
    TSearchPager pager(exchange);
    TBoardPage page;
    // The board shows "搜索失败" for a search the server refuses.
    if (!pager.Start(query, page)) return EmitError(out, "search", "refused", "搜索失败", kCliRefused);
    EmitPage(out, "search", "new", city, category, page, 0, pager.Total());
    for (int32_t i = 0; i < older && pager.HasOlder(); ++i) {
      const int32_t first = pager.Read(), total = pager.Total();
      page = pager.Older();
      EmitPage(out, "search", "old", city, category, page, first, total);
    }
  } catch (const ELogin& e) {
    return EmitError(out, "search", "refused", e.MessageUtf8(), kCliRefused, e.Result());
  } catch (const Exception& e) {
    return EmitError(out, "search", "network", e.MessageUtf8(), kCliNetwork);
  }
  return kCliOk;
}

// ----------------------------------------------------------------- publish

bool InList(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

int Publish(const TCliGlobals& globals, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  int32_t kind = 0, fromCity = 0, toCity = 0, putCity = 0;
  TOfferFields fields;
  TTelChoice tel;
  bool dryRun = false;
  size_t next = 0;
  while (next < args.size()) {
    const std::string opt = args[next++];
    if (opt == "--kind") {
      const std::string v = Value(args, next, opt);
      if (v == "freight")
        kind = okFreight;
      else if (v == "vehicle")
        kind = okVehicle;
      else
        throw TUsage{"--kind must be freight or vehicle"};
    } else if (opt == "--from") {
      fromCity = ParseCity(Value(args, next, opt), opt);
    } else if (opt == "--to") {
      toCity = ParseCity(Value(args, next, opt), opt);
    } else if (opt == "--put") {
      putCity = ParseCity(Value(args, next, opt), opt);
    } else if (opt == "--goods") {
      fields.Goods = Value(args, next, opt);
      if (fields.Goods != "货" && !InList(fields.Goods, GoodsKinds()))
        throw TUsage{"--goods must be 货 or a goods kind of the pick list"};
    } else if (opt == "--vehicle") {
      fields.Vehicle = Value(args, next, opt);
      if (fields.Vehicle != "车" && !InList(fields.Vehicle, VehicleKinds()))
        throw TUsage{"--vehicle must be 车 or a vehicle kind of the pick list"};
    } else if (opt == "--unit") {
      fields.Unit = Value(args, next, opt);
      const auto& units = QuantityUnits();
      if (std::find(units.begin(), units.end(), fields.Unit) == units.end())
        throw TUsage{"--unit must be one of 吨 方 件 车 张 公斤"};
    } else if (opt == "--quantity") {
      fields.Quantity = Value(args, next, opt);
    } else if (opt == "--length") {
      fields.Length = Value(args, next, opt);
    } else if (opt == "--count") {
      fields.Count = Value(args, next, opt);
    } else if (opt == "--extra") {
      fields.Extra = Value(args, next, opt);
    } else if (opt == "--tel2") {
      tel.Tel2 = true;
    } else if (opt == "--mobile") {
      tel.Mobile = true;
    } else if (opt == "--company") {
      tel.Company = true;
    } else if (opt == "--dry-run") {
      dryRun = true;
    } else {
      throw TUsage{"unknown publish option '" + opt + "'"};
    }
  }
  if (kind == 0) throw TUsage{"publish needs --kind freight or --kind vehicle"};
  try {
    CheckOfferFields(fields);
  } catch (const EOfferText& e) {
    return EmitError(out, "publish", "input", e.MessageUtf8(), kCliUsage);
  }

  TRun run;
  if (const int failed = OpenRun(globals, "publish", run, out, err); failed != kCliOk) return failed;
  const TSession session = *run.Dm->Session();
  if (session.PublishRight < 0)
    return EmitError(out, "publish", "refused", std::string(kPublishForbiddenText), kCliRefused);

  // The compose window's opening: the departure is the board's city (here
  // the home city unless given), the publishing city the departure.
  if (fromCity == 0) fromCity = session.HomeCity;
  if (putCity == 0) putCity = fromCity;
  fields.From = CityName(fromCity);
  fields.ToCity = toCity;
  fields.To = DestinationCaption(fromCity, toCity, toCity != 0 ? CityName(toCity) : "到达城市");
  const std::string text = ComposeText(kind, fields);
  TOffer offer;
  try {
    offer = MakeOffer(kind, fromCity, putCity, toCity, text, BuildTelephoneText(session, tel));
  } catch (const EOfferText& e) {
    return EmitError(out, "publish", "input", e.MessageUtf8(), kCliUsage);
  }
  TJsonObject composed;
  composed.Str("type", "offer")
      .Int("kind", kind)
      .Int("from", fromCity)
      .Int("put", putCity)
      .Int("to", toCity)
      .Str("text", text)
      .Gbk("sent", offer.Text + std::string(kPublishMark))
      .Gbk("tel", offer.Tel)
      .Bool("dryRun", dryRun);
  Emit(out, composed);
  if (dryRun) return kCliOk;

  TPublisher publisher(run.Dm->Channel(), run.Dm->Config(), run.Dm->LastPublishTick);
  if (!publisher.IntervalElapsed(session))
    return EmitError(out, "publish", "refused", std::string(kPublishTooSoonText), kCliRefused);
  TPublishResult result;
  try {
    result = publisher.Publish(offer, session);
  } catch (const ELogin& e) {
    return EmitError(out, "publish", "refused", e.MessageUtf8(), kCliRefused, e.Result());
  } catch (const Exception&) {
    return EmitError(out, "publish", "network", std::string(kPublishNetworkErrorText), kCliNetwork);
  }
  if (!result.Accepted)
    return EmitError(out, "publish", "refused", result.Message, kCliRefused, result.Result);
  TJsonObject verdict;
  verdict.Str("type", "publish")
      .Bool("accepted", true)
      .Int("result", result.Result)
      .Str("message", result.Message)
      .Int("uploadCount", run.Dm->Config().UploadCount());
  Emit(out, verdict);
  return kCliOk;
}

template <class F>
int Guarded(F body, std::ostream& out, std::ostream& err, const char* command) {
  try {
    return body();
  } catch (const TUsage& e) {
    err << "wmqpt-cli: " << e.Text << "\n(see wmqpt-cli --help)\n";
    return kCliUsage;
  } catch (const Exception& e) {
    return EmitError(out, command, "internal", e.MessageUtf8(), kCliNetwork);
  } catch (const std::exception& e) {
    return EmitError(out, command, "internal", e.what(), kCliNetwork);
  }
}

}  // namespace

int CliSearch(const TCliGlobals& globals, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  return Guarded([&] { return Search(globals, args, out, err); }, out, err, "search");
}

int CliPublish(const TCliGlobals& globals, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  return Guarded([&] { return Publish(globals, args, out, err); }, out, err, "publish");
}

std::string CliPublishUsage() {
  return "  search CITY [--all W...] [--any W...] [--category 1|20003|20004] [--older N]\n"
         "                               log in, search CITY's board (all of --all, any of --any;\n"
         "                               no words: list the city) and show the pages\n"
         "  publish --kind freight|vehicle [--from CITY] [--to CITY] [--put CITY] [--goods G]\n"
         "          [--quantity Q] [--unit U] [--length L] [--vehicle V] [--count N] [--extra TEXT]\n"
         "          [--tel2] [--mobile] [--company] [--dry-run]\n"
         "                               log in, compose an offer as the compose windows do and\n"
         "                               publish it (--dry-run: compose only)\n";
}
