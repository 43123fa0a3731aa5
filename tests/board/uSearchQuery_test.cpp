// The search's keyword lists and what the board sends: splitting typed
// text, the adding rules, the wire texts with their limits, the parameter
// request byte for byte, and the exchanges that set a lost search up again.
#include "board/uSearchQuery.h"

#include <gtest/gtest.h>

#include "protocol/uMsgList.h"
#include "tests/support/RecordingChannel.h"

using testsupport::RecordingChannel;

namespace {

using Words = std::vector<std::string>;

// Blanks here are spaces, tabs and the ideographic space. A quote is dropped and joins the text on
// both sides across blanks, so a"b c"d becomes the single word "ab cd". An empty pair of quotes
// adds no word, and text that is empty or only blanks gives an empty list.
TEST(SearchKeywords, SplitsAtBlanksAndKeepsQuotedPartsWhole) {
  const struct {
    std::string typed;
    Words words;
  } cases[] = {
      {"钢材 上海", {"钢材", "上海"}},
      {"  钢材\t\t上海  ", {"钢材", "上海"}},
      {"钢材\xE3\x80\x80上海", {"钢材", "上海"}},  // the ideographic space of Chinese input
      {"\"冷藏 车\" 广州", {"冷藏 车", "广州"}},
      {"a\"b c\"d e", {"ab cd", "e"}},
      {"\"广州 深圳", {"广州 深圳"}},  // an unclosed quote runs to the end
      {"\"\" x \"\"", {"x"}},
      {"", {}},
      {"   ", {}},
  };
  // The typed text is streamed after the check, so a failing case names its own input.
  for (const auto& c : cases) EXPECT_EQ(SplitKeywords(c.typed), c.words) << c.typed;
}

TEST(SearchKeywords, TrimRemovesBlanksOfBothKinds) {
  // CR and LF count as blanks too, and ideographic spaces are stripped from both ends.
  EXPECT_EQ(TrimKeyword(" \xE3\x80\x80深圳\r\n\xE3\x80\x80"), "深圳");
  EXPECT_EQ(TrimKeyword("\xE3\x80\x80"), "");
  // Only the ends are trimmed: a blank inside a keyword stays.
  EXPECT_EQ(TrimKeyword("a b"), "a b");
}

// Words from one typed line are added in reverse order, so "钢材 上海" puts 上海 before 钢材. Later lines
// append after the earlier entries.
TEST(KeywordList, AddsTypedWordsLastFirstWithoutRepeats) {
  TKeywordList list;
  list.AddTyped("钢材 上海");
  EXPECT_EQ(list.Entries(), (Words{"上海", "钢材"}));
  list.AddTyped(" 深圳 ");
  // Both 深圳 lines end in one entry, because the word is trimmed before it is compared.
  list.AddTyped("深圳");
  // Add trims first and returns true only when it makes a new entry. A repeat or a blank word
  // returns false.
  EXPECT_TRUE(list.Add("\t广州\xE3\x80\x80"));
  EXPECT_FALSE(list.Add("广州"));
  EXPECT_FALSE(list.Add("   "));
  EXPECT_EQ(list.Entries(), (Words{"上海", "钢材", "深圳", "广州"}));
  // Taken last first: 上海 repeats, abc is added, and ABC then matches abc. So only the lowercase
  // form joins.
  list.AddTyped("ABC abc 上海");  // letter case does not make a new entry
  EXPECT_EQ(list.Entries(), (Words{"上海", "钢材", "深圳", "广州", "abc"}));

  // Delete(1) removes 钢材. The next two indexes are outside the range and leave the list unchanged.
  list.Delete(1);
  list.Delete(-1);
  list.Delete(list.Count());
  EXPECT_EQ(list.Entries(), (Words{"上海", "深圳", "广州", "abc"}));
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

TEST(KeywordsText, EveryKeywordEndsWithCrLfInGbk) {
  // An empty list gives no text at all, not a lone CR LF.
  EXPECT_EQ(KeywordsText({}), "");
  EXPECT_EQ(KeywordsText({"深圳"}), Utf8ToGbk("深圳") + "\r\n");
  EXPECT_EQ(KeywordsText({"钢材", "a b"}), Utf8ToGbk("钢材") + "\r\na b\r\n");
}

TEST(KeywordsText, RefusesWhatTheRequestCannotCarry) {
  // The whole call fails even though 深圳 alone has a GBK form.
  EXPECT_THROW(KeywordsText({"深圳", "\xF0\x9F\x9A\x9A"}), ESearchText);  // no GBK form: never sent as "?"
  try {
    // FAIL() is reached only if KeywordsText returns instead of throwing.
    KeywordsText({"x\xE2\x80\x8Ey"});
    FAIL();
  } catch (const ESearchText& e) {
    // The keyword is named, the character that has no GBK form marked.
    EXPECT_NE(e.MessageUtf8().find("[x?y]"), std::string::npos) << e.MessageUtf8();
  }
  // The text travels with a 16-bit length: 65535 bytes in all, CR LF included.
  EXPECT_EQ(KeywordsText({std::string(65533, 'k')}).size(), 65535u);
  // 65534 plus CR LF make 65536, one byte more than a 16-bit length can hold.
  EXPECT_THROW(KeywordsText({std::string(65534, 'k')}), ESearchText);
  // Each keyword is short, but 20000 × 6 = 120000 bytes in total. This shows the limit applies to
  // the whole text.
  EXPECT_THROW(KeywordsText(Words(20000, "abcd")), ESearchText);
}

TEST(SearchQuery, BothListsEmptyListsTheCity) {
  // Only the two keyword lists decide IsList; the category does not.
  const TSearchQuery list = MakeSearchQuery(40197, bcFreight, {}, {});
  EXPECT_TRUE(list.IsList());
  const TSearchQuery one = MakeSearchQuery(40197, bcAll, {}, {"冷藏"});
  EXPECT_FALSE(one.IsList());
  EXPECT_EQ(one.AllKeys, "");
  EXPECT_EQ(one.AnyKeys, Utf8ToGbk("冷藏") + "\r\n");
}

TEST(SearchQuery, TheParameterRequestSendsAnyOfBeforeAllOf) {
  const TSearchQuery q = MakeSearchQuery(40197, bcVehicle, {"ab"}, {"x", "yz"});
  // The lengths are two-byte little-endian counts of the text that follows: "x\r\nyz\r\n" is 7
  // bytes and "ab\r\n" is 4.
  const std::string packet = MPPacket(SearchParamRequest(q));
  const std::string expected = std::string("\x3E\x25\x02", 3) + std::string("\x23\x4E\x00\x00", 4) +  // 20003
                               std::string("\x04\x00\x05\x9D\x00\x00", 6) +  // one city, 40197
                               std::string("\x00\x00\x00\x00", 4) +          // 0
                               std::string("\x01\x00\x03\x00", 4) +          // 0x00030001
                               std::string("\x07\x00", 2) + "x\r\nyz\r\n" +  // any-of first
                               std::string("\x04\x00", 2) + "ab\r\n";        // then all-of
  EXPECT_EQ(packet, expected);
}

// ------------------------------------------------------------- exchanges

std::string ListOf(int first, int count) {
  // The vector is sized before any address is taken, so no reallocation moves an item while the
  // list is filled.
  std::vector<TMsgItem> items(static_cast<size_t>(count));
  TMsgList list;
  for (int k = 0; k < count; ++k) {
    TMsgItem& item = items[static_cast<size_t>(k)];
    // Items run newest first from first down to first-count+1. ListOf(30, 20) holds serials 30
    // down to 11.
    item.PubTime = 0x5B8C6000u + static_cast<uint32_t>(first - k);
    item.Serial = static_cast<uint16_t>(first - k);
    item.Category = mcFreight;
    item.Location = 40197;
    item.SetContent("at " + std::to_string(first - k));
    list.Add(&item);
  }
  return list.SaveToString();
}

// A result of 0 is accepted. The tests treat 7 and -2 as refusals.
TMPSearchSetParam02Response SetAnswer(int32_t result) {
  TMPSearchSetParam02Response r;
  r.Result = result;
  return r;
}

TMPListResponse PageAnswer(bool reset, int32_t total, std::string list) {
  TMPListResponse r;
  r.Reset = reset;
  r.Total = total;
  r.ListData = std::move(list);
  return r;
}

// Each reset answer makes the exchange send the query again and repeat the request it was serving.
// The caller sees the later answer and never the reset, and Restores counts two such rounds.
TEST(SearchExchange, ALostSearchIsSetUpAgainAndAskedOnce) {
  const TSearchQuery q = MakeSearchQuery(40197, bcAll, {"钢材"}, {"广州"});
  RecordingChannel channel;
  channel.Answer(SetAnswer(0));
  channel.Answer(PageAnswer(false, 30, ListOf(30, 20)));
  channel.Answer(PageAnswer(true, 0, ""));  // a new connection: the server forgot the search
  channel.Answer(SetAnswer(0));
  channel.Answer(PageAnswer(false, 31, ListOf(31, 1)));
  channel.Answer(PageAnswer(true, 0, ""));  // the older page after a new login
  channel.Answer(SetAnswer(0));
  channel.Answer(PageAnswer(false, 0, ListOf(11, 10)));

  TSearchExchange exchange(channel);
  ASSERT_TRUE(exchange.Set(q));
  EXPECT_EQ(exchange.FetchNew(0).Items.size(), 20u);
  const TBoardPage again = exchange.FetchNew(30);
  EXPECT_FALSE(again.Reset) << "the board keeps what it holds";
  EXPECT_EQ(again.Total, 31);
  ASSERT_EQ(again.Items.size(), 1u);
  const TBoardPage older = exchange.FetchOld(11, 10);
  EXPECT_FALSE(older.Reset);
  EXPECT_EQ(older.Items.size(), 10u);
  EXPECT_EQ(exchange.Restores(), 2);
  // 0x25 is a set-up, 0x26 asks for newer items and 0x27 for older ones, as the typed requests
  // read back below confirm.
  EXPECT_EQ(channel.Commands(), (std::vector<int>{0x25, 0x26, 0x26, 0x25, 0x26, 0x27, 0x25, 0x27}));
  // Every set-up carries the same query; the repeated requests the same fields.
  for (size_t i : {0u, 3u, 6u}) {
    const auto r = channel.Request<TMPSearchSetParam02Request>(i);
    EXPECT_EQ(r.AndKeys, q.AllKeys);
    EXPECT_EQ(r.OrKeys, q.AnyKeys);
  }
  // The repeated request still carries the total of 30 that the board held before the reset.
  EXPECT_EQ(channel.Request<TMPSearchGetNew01Request>(4).KnownTotal, 30);
  EXPECT_EQ(channel.Request<TMPSearchGetOld01Request>(7).Start, 11);
  // Done confirms that every queued answer was used, so no extra request was sent.
  EXPECT_TRUE(channel.Done());
}

// After one set-up, a second reset is returned as it is. If the set-up itself is refused, the
// exchange asks for no page at all and returns a reset.
TEST(SearchExchange, AResetThatPersistsOrARefusedSetUpIsPassedOn) {
  RecordingChannel channel;
  channel.Answer(SetAnswer(0));
  channel.Answer(PageAnswer(true, 0, ""));
  channel.Answer(SetAnswer(0));
  channel.Answer(PageAnswer(true, 5, ListOf(5, 5)));  // still a reset: passed on, not asked a third time
  channel.Answer(PageAnswer(true, 0, ""));
  channel.Answer(SetAnswer(-2));  // the server now refuses the query
  TSearchExchange exchange(channel);
  ASSERT_TRUE(exchange.Set(MakeSearchQuery(40197, bcAll, {}, {"x"})));
  const TBoardPage page = exchange.FetchNew(9);
  EXPECT_TRUE(page.Reset);
  EXPECT_EQ(page.Items.size(), 5u);
  EXPECT_TRUE(exchange.FetchNew(5).Reset);
  // The list ends with a set-up: the refused query is not followed by a page request.
  EXPECT_EQ(channel.Commands(), (std::vector<int>{0x25, 0x26, 0x25, 0x26, 0x26, 0x25}));
}

// A refused Start sends only the set-up and returns false.
TEST(SearchPager, PagesTheResultAndStopsOnARefusal) {
  RecordingChannel channel;
  channel.Answer(SetAnswer(7));
  TSearchExchange exchange(channel);
  TSearchPager pager(exchange);
  TBoardPage page;
  EXPECT_FALSE(pager.Start(MakeSearchQuery(40197, bcAll, {"a"}, {}), page));
  EXPECT_EQ(channel.Commands(), (std::vector<int>{0x25}));

  channel.Answer(SetAnswer(0));
  channel.Answer(PageAnswer(false, 25, ListOf(25, 20)));
  channel.Answer(PageAnswer(false, 0, ListOf(5, 5)));
  ASSERT_TRUE(pager.Start(MakeSearchQuery(40197, bcAll, {"a"}, {}), page));
  EXPECT_EQ(pager.Total(), 25);
  // The held items run from 25 down to 6, so 5 of the 25 remain older.
  EXPECT_TRUE(pager.HasOlder());
  EXPECT_EQ(pager.Older().Items.size(), 5u);
  EXPECT_FALSE(pager.HasOlder());
  // Requests are numbered across the whole channel, the refused set-up included, so the get-old is
  // request 3.
  const auto old = channel.Request<TMPSearchGetOld01Request>(3);
  EXPECT_EQ(old.Start, 5);
  EXPECT_EQ(old.Count, 5);
}

}  // namespace
