/*
 * Implements the search and publish commands. Each reads its options from the word queue and
 * checks what it can before any connection is opened: malformed words throw TUsageError, and
 * refused text becomes an "input" error line with kCliUsage. It then hands a body to WithSession,
 * which logs in and runs it. Search builds a query and either lists the city or pages through
 * search results with EmitPages. Publish composes the offer text, prints it and, unless --dry-run
 * is given, sends it through TPublisher and maps the verdict to an exit code.
 */
#include "cli/CliPublish.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <span>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "board/uBoard.h"
#include "board/uSearchQuery.h"
#include "cli/CliSupport.h"
#include "publish/uPublish.h"
#include "refdata/uRefData.h"

namespace {

// A city the reference tables know: a code or a name.
int32_t KnownCityArg(const std::string& text, const std::string& what) {
  // CityArg takes any number as a code, so this check is what rejects a code the tables lack. For
  // example "0" or "-3" parse as numbers but are refused here.
  const int32_t city = CityArg(text);
  if (city <= 0 || CityName(city).empty()) throw TUsageError{what + " " + text + " is not a known city"};
  return city;
}

// Exact whole-word match against a pick list; an empty list matches nothing.
bool InList(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

// ------------------------------------------------------------------ search

int CmdSearch(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  // The city must come first, so an empty command or one that starts with an option is refused
  // before any option is read.
  if (args.Empty() || args.Peek().starts_with("--")) throw TUsageError{"search needs a CITY"};
  // Plain CityArg, not KnownCityArg, so a numeric code passes without being checked against the
  // reference tables.
  const int32_t city = CityArg(args.Take());
  // By default every category is searched and Older is 0, which shows only the newest page.
  int32_t category = bcAll, older = 0;
  TKeywordList all, any;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt == "--all" || opt == "--any") {
      // Words takes each following word up to the next "--" option. For example, --all a b --any c
      // gives all {a, b} and any {c}.
      const std::vector<std::string> words = args.Words();
      if (words.empty()) throw TUsageError{opt + " needs at least one word"};
      // A repeated --all or --any adds to the same list instead of replacing it.
      for (const std::string& w : words) (opt == "--all" ? all : any).Add(w);
    } else if (opt == "--category") {
      category = CategoryArg(args.Value(opt));
    } else if (opt == "--older") {
      older = ParseInt(args.Value(opt), opt, 0, INT32_MAX);
    } else {
      throw TUsageError{"unknown search option '" + opt + "'"};
    }
  }
  TSearchQuery query;
  try {
    // Built before the session, so text the query rules refuse exits with kCliUsage and no login
    // takes place.
    query = MakeSearchQuery(city, category, all.Entries(), any.Entries());
  } catch (const ESearchText& e) {
    // Refused before anything is opened.
    return EmitError(out, "search", "input", e.MessageUtf8(), kCliUsage);
  }
  return WithSession(options, "search", kLoginNetworkErrorText, out, err, [&](TdmMain& dm) -> int {
    // A query without words is a city listing, read through the board's pager instead of the
    // search exchange, and its lines carry mode "list".
    if (query.IsList()) {
      EmitCityList(dm, "list", city, category, older, out);
      return kCliOk;
    }
    // The pager reads through the exchange, so the exchange must outlive it; both are locals of
    // this body.
    TSearchExchange exchange(dm.Channel());
    TSearchPager pager(exchange);
    TBoardPage newest;
    // The board shows its "search failed" text for a search the server refuses.
    if (!pager.Start(query, newest))
      return EmitError(out, "search", "refused", kBoardSearchFailedText, kCliRefused);
    // Older caps how many older pages follow the newest; fewer appear when the pager runs out.
    EmitPages(out, "search", city, category, pager, newest, older);
    return kCliOk;
  });
}

// ----------------------------------------------------------------- publish

int CmdPublish(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  // Zero means unset. The kind must be set before login, while the cities get their defaults
  // inside the session. A repeated option keeps its last value.
  int32_t kind = 0, fromCity = 0, toCity = 0, putCity = 0;
  TOfferFields fields;
  TTelChoice tel;
  bool dryRun = false;
  while (!args.Empty()) {
    const std::string opt = args.Take();
    if (opt == "--kind") {
      const std::string v = args.Value(opt);
      if (v == "freight")
        kind = mcFreight;
      else if (v == "vehicle")
        kind = mcVehicle;
      else
        throw TUsageError{"--kind must be freight or vehicle"};
    } else if (opt == "--from") {
      // Only known cities are accepted, so a bad --from, --to or --put stops with a usage error
      // before login.
      fromCity = KnownCityArg(args.Value(opt), opt);
    } else if (opt == "--to") {
      toCity = KnownCityArg(args.Value(opt), opt);
    } else if (opt == "--put") {
      putCity = KnownCityArg(args.Value(opt), opt);
    } else if (opt == "--goods") {
      fields.Goods = args.Value(opt);
      if (fields.Goods != "货" && !InList(fields.Goods, GoodsKinds()))
        throw TUsageError{"--goods must be 货 or a goods kind of the pick list"};
    } else if (opt == "--vehicle") {
      fields.Vehicle = args.Value(opt);
      if (fields.Vehicle != "车" && !InList(fields.Vehicle, VehicleKinds()))
        throw TUsageError{"--vehicle must be 车 or a vehicle kind of the pick list"};
    } else if (opt == "--unit") {
      fields.Unit = args.Value(opt);
      const auto& units = QuantityUnits();
      // When given, the unit must match an entry of QuantityUnits exactly; unlike goods and
      // vehicle, it has no extra accepted word.
      if (std::find(units.begin(), units.end(), fields.Unit) == units.end())
        throw TUsageError{"--unit must be one of 吨 方 件 车 张 公斤"};
    } else if (opt == "--quantity") {
      // Quantity, length, count and extra text are stored as given and judged by CheckOfferFields
      // below.
      fields.Quantity = args.Value(opt);
    } else if (opt == "--length") {
      fields.Length = args.Value(opt);
    } else if (opt == "--count") {
      fields.Count = args.Value(opt);
    } else if (opt == "--extra") {
      fields.Extra = args.Value(opt);
    } else if (opt == "--tel2") {
      // These flags choose which telephone texts BuildTelephoneText puts into the offer.
      tel.Tel2 = true;
    } else if (opt == "--mobile") {
      tel.Mobile = true;
    } else if (opt == "--company") {
      tel.Company = true;
    } else if (opt == "--dry-run") {
      dryRun = true;
    } else {
      throw TUsageError{"unknown publish option '" + opt + "'"};
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (kind == 0) throw TUsageError{"publish needs --kind freight or --kind vehicle"};
  try {
    // Field checks run before the session opens, so a bad field exits with kCliUsage and an
    // "input" line, without logging in.
    CheckOfferFields(fields);
  } catch (const EOfferText& e) {
    return EmitError(out, "publish", "input", e.MessageUtf8(), kCliUsage);
  }

  return WithSession(options, "publish", kPublishNetworkErrorText, out, err, [&](TdmMain& dm) -> int {
    // A copy of the logged-in session, which supplies the publishing right, the home city and the
    // telephone texts.
    const TSession session = *dm.Session();
    // A negative PublishRight stops the command before anything is composed or sent.
    if (session.PublishRight < 0)
      return EmitError(out, "publish", "refused", std::string(kPublishForbiddenText), kCliRefused);

    // The compose window's opening: the departure is the board's city (here
    // the home city unless given), the publishing city the departure.
    if (fromCity == 0) fromCity = session.HomeCity;
    // Example: with no --from or --put and home city 5, both become 5, while toCity stays 0 for no
    // destination.
    if (putCity == 0) putCity = fromCity;
    fields.From = CityName(fromCity);
    fields.ToCity = toCity;
    // Without a destination, the caption gets the placeholder word shown here in place of a city
    // name.
    fields.To = DestinationCaption(fromCity, toCity, toCity != 0 ? CityName(toCity) : "到达城市");
    const std::string text = ComposeText(kind, fields);
    TOffer offer;
    try {
      // MakeOffer can still refuse the composed text, and this is told as an input error even
      // though the session is already open.
      offer = MakeOffer(kind, fromCity, putCity, toCity, text, BuildTelephoneText(session, tel));
    } catch (const EOfferText& e) {
      return EmitError(out, "publish", "input", e.MessageUtf8(), kCliUsage);
    }
    TJsonObject composed;
    // The composed line is written before the dry-run check, so --dry-run prints exactly what
    // would be sent. "sent" is the offer text with kPublishMark appended.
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

    // The publisher gets the data module's LastPublishTick, so the interval check uses the tick
    // kept for this run.
    TPublisher publisher(dm.Channel(), dm.Config(), dm.LastPublishTick);
    if (!publisher.IntervalElapsed(session))
      return EmitError(out, "publish", "refused", std::string(kPublishTooSoonText), kCliRefused);
    const TPublishResult result = publisher.Publish(offer, session);
    // An unknown verdict exits with kCliNetwork and carries the detail text instead of a result
    // code.
    if (result.Verdict == TPublishResult::pvUnknown)
      return EmitError(out, "publish", "unknown", result.Message, kCliNetwork, std::nullopt, result.Detail);
    // A refusal carries the server's result code into its error line.
    if (!result.Accepted)
      return EmitError(out, "publish", "refused", result.Message, kCliRefused, result.Result);
    TJsonObject verdict;
    verdict.Str("type", "publish")
        .Bool("accepted", true)
        .Int("result", result.Result)
        .Str("message", result.Message)
        .Int("uploadCount", dm.Config().Value().UploadCount);
    Emit(out, verdict);
    return kCliOk;
  });
}

std::string CliPublishUsage() {
  // These aligned lines are appended to the help text and must stay in step with the option
  // parsing above.
  return "  search CITY [--all W...] [--any W...] [--category 1|20003|20004] [--older N]\n"
         "                               log in, search CITY's board (all of --all, any of --any;\n"
         "                               no words: list the city) and show the pages\n"
         "  publish --kind freight|vehicle [--from CITY] [--to CITY] [--put CITY] [--goods G]\n"
         "          [--quantity Q] [--unit U] [--length L] [--vehicle V] [--count N] [--extra TEXT]\n"
         "          [--tel2] [--mobile] [--company] [--dry-run]\n"
         "                               log in, compose an offer as the compose windows do and\n"
         "                               publish it (--dry-run: compose only)\n";
}
