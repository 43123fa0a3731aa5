// The board store and its refresh thread on a scripted in-memory peer: where
// pages land in the store (newest and older pages, resets), which slots the
// painter's requests cover, the poll, older pages and logins of the thread,
// its pause after failures, the starts on the thread and the text each of
// their ends leaves, the pause that cuts a stalled exchange short while the
// owner's events go on, the view's navigation and status line, and closing
// while the thread is busy.
#include "board/uBoard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "tests/board/BoardTestSupport.h"
#include "tests/support/CaptureLog.h"

using namespace boardtest;

namespace {

constexpr int32_t kShenzhen = 40197;
constexpr uint8_t kGetNew = TMPGetNew02Request::kCommand;
constexpr uint8_t kGetOld = TMPGetOld02Request::kCommand;

// A page built in memory: messages at positions First down to First -
// Count + 1, each keyed and named by its position.
TBoardPage Page(bool reset, int32_t total, int32_t first, int32_t count) {
  TBoardPage page;
  page.Reset = reset;
  page.Total = total;
  for (int32_t k = 0; k < count; ++k) {
    TMyMsgItem m;
    m.Key = first - k;
    m.SetContent("at " + std::to_string(first - k));
    m.LoadState = lsLoaded;
    page.Items.push_back(std::move(m));
  }
  return page;
}

std::set<int32_t> SlotsIn(const TBoard& board, int32_t state) {
  std::set<int32_t> out;
  for (int32_t i = 0; i < board.Count(); ++i)
    if (board.Store()[i].LoadState == state) out.insert(i);
  return out;
}

std::set<int32_t> Range(int32_t from, int32_t to) {  // [from, to)
  std::set<int32_t> out;
  for (int32_t i = from; i < to; ++i) out.insert(i);
  return out;
}

// Every loaded slot holds the message of its own position.
void ExpectPositionsKept(const TBoard& board) {
  for (int32_t i = 0; i < board.Count(); ++i) {
    const TMyMsgItem& m = board.Store()[i];
    if (m.LoadState == lsLoaded) {
      EXPECT_EQ(m.Content(), "at " + std::to_string(board.Count() - i)) << i;
    }
  }
}

// A rig whose board started City's list: the newest page of Total with
// Loaded messages.
struct ListRig : BoardRig {
  ListRig(int32_t total, int32_t loaded, TBoardOptions options = {}) : BoardRig(options) {
    channel.Script(kGetNew, ListAnswer(false, total, ListData(total, loaded)));
    Idle(total);
    board->StartList(kShenzhen, bcAll);
    board->AwaitStart();
  }
};

TEST(BoardStore, NewestPagesFillTheTopAndKeepPositions) {
  ListRig rig(120, 20);
  TBoard& board = *rig.board;
  EXPECT_EQ(board.Count(), 120);
  EXPECT_EQ(board.Total(), 120);
  EXPECT_EQ(SlotsIn(board, lsLoaded), Range(0, 20));
  EXPECT_EQ(SlotsIn(board, lsEmpty), Range(20, 120));
  EXPECT_EQ(board.NewestKey(), 120);
  ExpectPositionsKept(board);
  EXPECT_FALSE(board.RefreshPaused());
  EXPECT_EQ(rig.session.listCity, kShenzhen);

  // Three newer messages: three slots at the top, the rest keep their messages.
  rig.channel.Script(kGetNew, ListAnswer(false, 123, ListData(123, 3)));
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Total() == 123; }));
  const auto sent = rig.channel.PacketsOf(kGetNew);
  ASSERT_EQ(sent.size(), 2u);
  const auto first = Decode<TMPGetNew02Request>(sent[0]);
  EXPECT_EQ(first.Kind, bcAll);
  EXPECT_EQ(first.Region, kShenzhen);
  EXPECT_EQ(first.KnownTotal, 0);
  EXPECT_EQ(first.NewestKey, 0);
  const auto poll = Decode<TMPGetNew02Request>(sent[1]);
  EXPECT_EQ(poll.KnownTotal, 120);
  EXPECT_EQ(poll.NewestKey, 120);
  EXPECT_TRUE(poll.Flag);

  EXPECT_EQ(board.Count(), 123);
  EXPECT_EQ(SlotsIn(board, lsLoaded), Range(0, 23));
  EXPECT_EQ(board.Store()[0].Content(), "at 123");
  EXPECT_EQ(board.Store()[3].Content(), "at 120");
  EXPECT_EQ(board.NewestKey(), 123);
  ExpectPositionsKept(board);
}

TEST(BoardStore, OlderPagesLandByTheirDistanceFromTheOldestEnd) {
  const struct {
    const char* name;
    int32_t fromEnd, first, count;
    bool reset;
    std::set<int32_t> loaded;
  } cases[] = {
      {"middle", 63, 63, 10, false, Range(57, 67)},
      {"newest ten", 120, 120, 10, false, Range(0, 10)},
      {"longer than the slots it targets", 3, 3, 10, false, Range(117, 120)},
      {"from beyond the newest slot", 125, 125, 10, false, Range(0, 5)},
      {"no message", 63, 63, 0, false, {}},
      {"reset", 63, 63, 10, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardRig rig;
    TBoard& board = *rig.board;
    board.SetTotal(120);
    const int changes = rig.host.changes;
    board.MergeOld(Page(c.reset, 999, c.first, c.count), c.fromEnd);
    EXPECT_EQ(SlotsIn(board, lsLoaded), c.loaded);
    EXPECT_EQ(board.Count(), c.reset ? 0 : 120);
    EXPECT_EQ(board.Total(), 120);  // an older page leaves the total alone
    ExpectPositionsKept(board);
    EXPECT_EQ(rig.host.changes - changes, c.count > 0 ? 1 : 0);  // a page with messages repaints
  }
}

TEST(BoardStore, PainterRequestsCoverUpToTenEmptySlots) {
  const struct {
    const char* name;
    int32_t count;
    std::set<int32_t> loaded, requested;
    int32_t paint;
    TPageRequest expected;
    std::set<int32_t> requestedAfter;
  } cases[] = {
      {"row 57 of 120", 120, Range(0, 57), {}, 57, {63, 10}, Range(57, 67)},
      {"row 5 with 0-9 empty", 120, Range(10, 120), {}, 5, {120, 10}, Range(0, 10)},
      {"stops at a requested slot", 120, Range(0, 20), Range(25, 30), 20, {100, 5}, Range(20, 30)},
      {"near the oldest end, then backward", 120, {}, {}, 115, {10, 10}, Range(110, 120)},
      {"ten forward, none backward", 120, {}, {}, 50, {70, 10}, Range(50, 60)},
      {"one slot", 1, {}, {}, 0, {1, 1}, Range(0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardRig rig;
    TBoard& board = *rig.board;
    board.SetTotal(c.count);
    for (int32_t i : c.loaded) board.Store()[i].LoadState = lsLoaded;
    for (int32_t i : c.requested) board.Store()[i].LoadState = lsRequested;
    board.QueueMissing(c.paint);
    EXPECT_EQ(board.PageQueue(), std::vector<TPageRequest>{c.expected});
    EXPECT_EQ(board.PendingPages(), 1);
    EXPECT_EQ(SlotsIn(board, lsRequested), c.requestedAfter);
    EXPECT_EQ(SlotsIn(board, lsLoaded), c.loaded);
  }
}

TEST(BoardThread, LoadsQueuedOlderPages) {
  ListRig rig(120, 57);
  TBoard& board = *rig.board;
  rig.channel.Script(kGetOld, ListAnswer(false, 120, ListData(63, 10)));
  board.QueueMissing(57);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Store()[66].LoadState == lsLoaded; }));
  const auto old = rig.channel.PacketsOf(kGetOld);
  ASSERT_EQ(old.size(), 1u);
  const auto request = Decode<TMPGetOld02Request>(old[0]);
  EXPECT_EQ(request.Kind, bcAll);
  EXPECT_EQ(request.Region, kShenzhen);
  EXPECT_EQ(request.Start, 63);
  EXPECT_EQ(request.Count, 10);
  EXPECT_TRUE(request.Flag);
  EXPECT_EQ(SlotsIn(board, lsLoaded), Range(0, 67));
  ExpectPositionsKept(board);
  EXPECT_EQ(board.PendingPages(), 0);
  // The older page counts as a board request: no newest page within 5 s of it.
  EXPECT_EQ(rig.channel.PacketsOf(kGetNew).size(), 1u);
}

TEST(BoardThread, AFailedOlderPageLeavesItsSlotsToBeAskedForAgain) {
  ListRig rig(120, 20);
  TBoard& board = *rig.board;
  board.QueueMissing(20);  // slots 20-29; the exchange fails
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Store()[20].LoadState == lsEmpty; }));
  EXPECT_EQ(SlotsIn(board, lsEmpty), Range(20, 120));
  EXPECT_FALSE(board.RefreshPaused());
  rig.channel.Script(kGetOld, ListAnswer(false, 120, ListData(100, 10)));
  board.QueueMissing(20);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Store()[29].LoadState == lsLoaded; }));
  ExpectPositionsKept(board);
}

TEST(BoardThread, AChangedMessageIsLoadedTwice) {
  ListRig rig(120, 20);
  TBoard& board = *rig.board;
  board.PauseRefresh();
  rig.channel.Script(kGetOld, ListAnswer(false, 120, ListData(113, 1, "again ")));
  rig.channel.Script(kGetOld, ListAnswer(false, 120, ListData(113, 1, "twice ")));
  board.RequeueMessage(7);
  EXPECT_EQ(board.PageQueue(), (std::vector<TPageRequest>{{113, 1}, {113, 1}}));
  EXPECT_EQ(board.Store()[7].LoadState, lsRequested);
  EXPECT_TRUE(board.RepaintAsked());
  board.ResumeRefresh();
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Store()[7].Content() == "twice 113"; }));
  const auto old = rig.channel.PacketsOf(kGetOld);
  ASSERT_EQ(old.size(), 2u);
  for (const auto& p : old) {
    EXPECT_EQ(Decode<TMPGetOld02Request>(p).Start, 113);
    EXPECT_EQ(Decode<TMPGetOld02Request>(p).Count, 1);
  }
  // The next newest page repaints even without a message, and clears the mark.
  const int changes = rig.host.changes;
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return !board.RepaintAsked(); }));
  EXPECT_EQ(rig.host.changes, changes + 1);
}

TEST(BoardThread, AResetEmptiesTheStoreAndSelectsRowZero) {
  ListRig rig(120, 20);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  view.SetRowsPerPage(7);
  view.SetCursor(14, 16);
  rig.channel.Script(kGetNew, ListAnswer(true, 30, ListData(30, 20)));
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Total() == 30; }));
  EXPECT_EQ(board.Count(), 30);
  EXPECT_EQ(view.TopIndex(), 0);
  EXPECT_EQ(view.SelIndex(), 0);
  EXPECT_EQ(SlotsIn(board, lsLoaded), Range(0, 20));
  ExpectPositionsKept(board);
  EXPECT_GE(rig.host.clears, 2);  // the start's and the reset's
}

TEST(BoardThread, FourFailedCyclesPauseItAndAResumeDoesNotForgetThem) {
  // No tries by itself (the watch's --exit-on-failure): the pause waits for
  // a command.
  TBoardOptions options;
  options.RetryFirst = 0;
  ListRig rig(5, 5, options);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  rig.channel.NoFallback(kGetNew);
  for (size_t failure = 1; failure <= 4; ++failure) {
    EXPECT_FALSE(board.RefreshPaused()) << failure;
    rig.Advance(5001);
    ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == failure + 1; }));
  }
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.RefreshPaused(); }));
  EXPECT_EQ(view.Prompt(), kBoardNetworkErrorText);
  EXPECT_EQ(rig.session.disconnects, 1);
  EXPECT_EQ(rig.host.failures, 1);
  EXPECT_EQ(board.Count(), 5);  // the board keeps what it shows

  // Paused: no request however long it waits.
  rig.Advance(60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.channel.PacketsOf(kGetNew).size(), 5u);

  // A resume keeps the count: the next single failure pauses again.
  board.ResumeRefresh();
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == 6; }));
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.host.failures == 2; }));
  EXPECT_TRUE(board.RefreshPaused());

  // A new list restarts the polling; a success clears the count.
  rig.channel.Script(kGetNew, ListAnswer(false, 5, ListData(5, 5)));
  board.StartList(kShenzhen, bcAll);
  board.AwaitStart();
  EXPECT_FALSE(board.RefreshPaused());
  rig.Idle(5);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == 8; }));
  rig.channel.NoFallback(kGetNew);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == 9; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(board.RefreshPaused());
}

TEST(BoardThread, LogsInAgainWithoutEverOpeningTheLoginWindow) {
  ListRig rig(5, 5);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  // The last login is older than 300 s: a login before the newest page.
  rig.session.loginTick = rig.clock - 300000;
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == 2; }));
  EXPECT_EQ(rig.session.logins, 1);
  EXPECT_EQ(rig.session.relogins, 0);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == 3; }));
  EXPECT_EQ(rig.session.logins, 1);

  // A new connection logs in again with the session; without a session the
  // cycle fails quietly.
  rig.session.newConnection = true;
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(kGetNew).size() == 4; }));
  EXPECT_EQ(rig.session.relogins, 1);
  // A server that drops every connection of a session it does not know:
  // four failed cycles, no page, no window.
  rig.session.loggedIn = false;
  rig.session.alwaysNew = true;
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.RefreshPaused(); }));
  EXPECT_EQ(rig.session.relogins, 5);
  EXPECT_EQ(rig.channel.PacketsOf(kGetNew).size(), 4u);
  EXPECT_EQ(rig.host.dialogs, 0);
  EXPECT_EQ(view.Prompt(), "网络中断，5秒后重试");
}

// Fails the newest page until the channel answers it again: four failed
// cycles, the clock moved past each poll, until the board is offline.
void FailUntilOffline(ListRig& rig) {
  rig.channel.NoFallback(kGetNew);
  const size_t sent = rig.channel.PacketsOf(kGetNew).size();
  for (size_t failure = 1; failure <= 4; ++failure) {
    rig.Advance(5001);
    ASSERT_TRUE(
        rig.host.Pump(*rig.board, [&] { return rig.channel.PacketsOf(kGetNew).size() == sent + failure; }));
  }
  ASSERT_TRUE(rig.host.Pump(*rig.board, [&] { return rig.board->Offline(); }));
}

// The thread makes no request while the test's clock stands still.
void ExpectNoRequest(ListRig& rig, size_t sent) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  rig.board->RunPending();
  EXPECT_EQ(rig.channel.Count(), sent);
}

TEST(BoardRetry, OfflineItTriesByItselfWithABackOffAndComesBackWithNoCommand) {
  ListRig rig(5, 5);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  FailUntilOffline(rig);
  EXPECT_TRUE(board.RefreshPaused());
  EXPECT_EQ(rig.host.offline, (std::vector<bool>{true}));
  EXPECT_EQ(rig.session.disconnects, 1);
  EXPECT_EQ(board.Count(), 5) << "the board keeps what it shows";

  // Each step waits out its time, then one try: the newest page, on a new
  // connection logged in again first. A failed try doubles the step, up to
  // two minutes.
  rig.session.alwaysNew = true;
  for (const uint32_t step : {5000u, 10000u, 20000u, 40000u, 80000u, 120000u, 120000u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(board.RetryStep(), step);
    EXPECT_EQ(board.RetryIn(), static_cast<int32_t>(step));
    EXPECT_EQ(view.Prompt(), "网络中断，" + std::to_string(step / 1000) + "秒后重试");
    const size_t sent = rig.channel.Count();
    const int relogins = rig.session.relogins;
    rig.Advance(step - 1);
    ExpectNoRequest(rig, sent);
    // The owner's timer counts down.
    EXPECT_EQ(view.UpdateRetryPrompt(), 1) << "the text changes with the next ms";
    EXPECT_EQ(view.Prompt(), "网络中断，1秒后重试");
    rig.Advance(1);
    // Due: the try fails and the next one is scheduled.
    ASSERT_TRUE(rig.host.Pump(board, [&] { return board.RetryIn() > 0; }));
    EXPECT_EQ(rig.channel.Count(), sent + 1) << "one newest page a try";
    EXPECT_EQ(CommandOf(rig.channel.Packets().back()), kGetNew);
    EXPECT_EQ(rig.session.relogins, relogins + 1);
    EXPECT_TRUE(board.Offline());
  }
  EXPECT_EQ(rig.host.offline, (std::vector<bool>{true})) << "one outage";

  // The network is back: the next try merges what arrived meanwhile, and
  // the status line is the list's again, without a command.
  rig.channel.Script(kGetNew, ListAnswer(false, 8, ListData(8, 3)));
  rig.Idle(8);
  rig.Advance(120000);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return !board.Offline(); }));
  EXPECT_EQ(board.Total(), 8);
  EXPECT_EQ(board.Store()[0].Content(), "at 8");
  EXPECT_EQ(view.Prompt(), "深圳 总数8当前1");
  EXPECT_EQ(rig.host.offline, (std::vector<bool>{true, false}));
  EXPECT_FALSE(board.RefreshPaused());
  EXPECT_EQ(board.RetryIn(), 0);
  EXPECT_EQ(view.UpdateRetryPrompt(), -1);
  // It polls again every five seconds.
  const size_t sent = rig.channel.Count();
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.Count() == sent + 1; }));

  // The success ended the back-off: the next outage starts at five seconds.
  rig.session.alwaysNew = false;
  FailUntilOffline(rig);
  EXPECT_EQ(board.RetryStep(), 5000u);
  EXPECT_EQ(view.Prompt(), "网络中断，5秒后重试");
  EXPECT_EQ(rig.host.offline, (std::vector<bool>{true, false, true}));
}

TEST(BoardRetry, TheUsersCommandsWorkAsEverWhileItIsOffline) {
  ListRig rig(5, 5);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  FailUntilOffline(rig);
  ASSERT_EQ(board.RetryStep(), 5000u);

  // A tap on an offer: its pause holds the tries while its own exchange
  // runs, and the status line is left as it is.
  board.PauseRefresh();
  const size_t sent = rig.channel.Count();
  rig.Advance(60000);
  ExpectNoRequest(rig, sent);
  const std::string shown = view.Prompt();
  EXPECT_EQ(view.UpdateRetryPrompt(), 10000) << "asked again after RetryTextStep";
  EXPECT_EQ(view.Prompt(), shown);
  // Its resume polls at once; the failure keeps the board offline with the
  // next step.
  board.ResumeRefresh();
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.RetryStep() == 10000u && board.RefreshPaused(); }));
  EXPECT_EQ(rig.channel.Count(), sent + 1);
  EXPECT_TRUE(board.Offline());
  EXPECT_EQ(view.Prompt(), "网络中断，10秒后重试");

  // A new list that fails: its text and its pause, no tries.
  rig.session.connectError = Utf8ToGbk("网络错误，无可用服务器");
  rig.session.connectFails = true;
  board.StartList(40000, bcAll);
  EXPECT_FALSE(board.Offline());
  EXPECT_EQ(rig.host.offline, (std::vector<bool>{true, false}));
  board.AwaitStart();
  EXPECT_EQ(view.Prompt(), "网络错误，无可用服务器");
  EXPECT_TRUE(board.RefreshPaused());
  rig.session.connectFails = false;
  const size_t afterStart = rig.channel.Count();
  rig.Advance(600000);
  ExpectNoRequest(rig, afterStart);
  EXPECT_EQ(view.Prompt(), "网络错误，无可用服务器");

  // The next list works as ever.
  rig.channel.Script(kGetNew, ListAnswer(false, 9, ListData(9, 9)));
  board.StartList(40000, bcAll);
  board.AwaitStart();
  EXPECT_EQ(board.BoardCity(), 40000);
  EXPECT_EQ(view.Prompt(), view.PromptText());
  EXPECT_FALSE(board.RefreshPaused());
}

TEST(BoardRetry, TheRetryTextsAndWhenTheyChange) {
  // Whole seconds within the last 10, fives within the last minute, tens
  // above, always rounded up; the text changes when the next lower value
  // is reached.
  const struct {
    int64_t ms;
    const char* text;
    int64_t changesIn;
  } cases[] = {
      {120000, "网络中断，120秒后重试", 10000},
      {117000, "网络中断，120秒后重试", 7000},
      {110000, "网络中断，110秒后重试", 10000},
      {60001, "网络中断，70秒后重试", 1},
      {60000, "网络中断，60秒后重试", 5000},
      {12000, "网络中断，15秒后重试", 2000},
      {10001, "网络中断，15秒后重试", 1},
      {10000, "网络中断，10秒后重试", 1000},
      {5000, "网络中断，5秒后重试", 1000},
      {4001, "网络中断，5秒后重试", 1},
      {1, "网络中断，1秒后重试", 1},
      {0, "网络中断，重试中...", -1},
      {-5, "网络中断，重试中...", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoardRetryText(c.ms), c.text) << c.ms;
    EXPECT_EQ(BoardRetryTextChangesIn(c.ms), c.changesIn) << c.ms;
    if (c.changesIn > 1) {
      EXPECT_EQ(BoardRetryText(c.ms - c.changesIn + 1), c.text) << c.ms;
      EXPECT_NE(BoardRetryText(c.ms - c.changesIn), c.text) << c.ms;
    }
  }
  // A step of two minutes changes its text 26 times (the last to the try's).
  int changes = 0;
  for (int64_t ms = 120000; ms > 0;) {
    ms -= BoardRetryTextChangesIn(ms);
    ++changes;
  }
  EXPECT_EQ(changes, 26);
}

TEST(BoardStart, EveryEndOfAStartLeavesItsText) {
  // The board shows Shenzhen's list of 5 when the user starts another one.
  enum End { NoServer, PageFails, NoSession, Refused };
  const struct {
    const char* name;
    bool search;
    End end;
    bool dialogLogsIn;
    std::string prompt;  // empty: the new list's status line
  } cases[] = {
      {"list: no server", false, NoServer, false, "网络错误，无可用服务器"},
      {"search: no server", true, NoServer, false, "网络错误，无可用服务器"},
      {"list: the page fails", false, PageFails, false, kBoardListFailedText},
      {"search: the page fails", true, PageFails, false, kBoardSearchFailedText},
      {"no session, the login window is cancelled", false, NoSession, false, kBoardNoLoginText},
      {"a refused login, the login window is cancelled", false, Refused, false, kBoardNoLoginText},
      {"a refused search login, the login window is cancelled", true, Refused, false, kBoardNoLoginText},
      {"no session, the login window logs in", false, NoSession, true, ""},
      {"a refused login, the login window logs in", false, Refused, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListRig rig(5, 5);
    TBoard& board = *rig.board;
    TBoardView& view = *rig.view;
    const uint8_t first = c.search ? TMPSearchGetNew01Request::kCommand : kGetNew;
    if (c.search) rig.channel.Script(TMPSearchSetParam02Request::kCommand, ResultAnswer(0));
    rig.channel.NoFallback(kGetNew);
    if (c.end != PageFails) rig.channel.Script(first, ListAnswer(false, 9, ListData(9, 9)));
    rig.session.connectError = Utf8ToGbk("网络错误，无可用服务器");
    rig.session.connectFails = c.end == NoServer;
    rig.session.newConnection = c.end == NoSession || c.end == Refused;
    rig.session.loggedIn = false;
    rig.session.reloginRefused = c.end == Refused;
    rig.host.dialogAnswer = c.dialogLogsIn;
    const size_t sent = rig.channel.Count();

    if (c.search) {
      board.StartSearch({40000, bcFreight, "A\r\n", ""});
    } else {
      board.StartList(40000, bcFreight);
    }
    EXPECT_EQ(view.Prompt(), kBoardQueryingText);
    board.AwaitStart();
    EXPECT_FALSE(board.Starting());

    const bool started = c.prompt.empty();
    EXPECT_EQ(view.Prompt(), started ? view.PromptText() : c.prompt);
    EXPECT_NE(view.Prompt(), kBoardQueryingText);
    EXPECT_EQ(board.RefreshPaused(), !started);
    // The login window opens on the owner thread, also after a refusal.
    const bool asked = c.end == NoSession || c.end == Refused;
    EXPECT_EQ(rig.host.dialogs, asked ? 1 : 0);
    if (asked) {
      EXPECT_EQ(rig.host.dialogThread, std::this_thread::get_id());
    }
    // A start that got no page keeps the list shown.
    EXPECT_EQ(board.Count(), started ? 9 : 5);
    EXPECT_EQ(board.BoardCity(), started ? 40000 : kShenzhen);
    EXPECT_EQ(rig.session.disconnects, c.end == PageFails || c.end == NoServer ? 1 : 0);
    if (c.end == NoServer || (c.end != PageFails && !c.dialogLogsIn)) {
      EXPECT_EQ(rig.channel.Count(), sent) << "nothing sent";
    }
  }
}

TEST(BoardStart, TheOwnerThreadNeverWaitsForTheConnect) {
  ListRig rig(5, 5);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  // A server that drops connection attempts: the connect hangs.
  rig.session.Hang(true, 3000);
  rig.channel.Script(kGetNew, ListAnswer(false, 9, ListData(9, 9)));
  const auto begin = std::chrono::steady_clock::now();
  board.StartList(40000, bcFreight);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000))
      << "StartList waited for the connect";
  EXPECT_TRUE(board.Starting());
  EXPECT_EQ(view.Prompt(), kBoardQueryingText);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.session.Connecting() == 1; }));
  // The old list stays shown, and the owner goes on meanwhile.
  EXPECT_EQ(board.Count(), 5);
  EXPECT_EQ(board.BoardCity(), kShenzhen);
  rig.session.Hang(false);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return !board.Starting(); }));
  EXPECT_EQ(board.Count(), 9);
  EXPECT_EQ(board.BoardCity(), 40000);
  EXPECT_EQ(rig.session.listCity, 40000);
  EXPECT_FALSE(board.RefreshPaused());

  // The connect gives up in the end: its failure is shown.
  rig.session.connectError = Utf8ToGbk("网络错误，无可用服务器");
  rig.session.Hang(true, 200);
  board.StartList(kShenzhen, bcAll);
  EXPECT_TRUE(board.Starting());
  ASSERT_TRUE(rig.host.Pump(board, [&] { return !board.Starting(); }));
  EXPECT_EQ(view.Prompt(), "网络错误，无可用服务器");
  EXPECT_TRUE(board.RefreshPaused());
  EXPECT_EQ(board.BoardCity(), 40000);
}

TEST(BoardStart, AStartCutByAPauseRunsAgainWhenTheRefreshResumes) {
  TBoardOptions options;
  options.PauseGrace = 50;
  ListRig rig(5, 5, options);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  rig.channel.Stall(true);
  board.StartList(40000, bcAll);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.Stalled() == 1; }));
  // A tap on an offer while the start's page stalls.
  board.PauseRefresh();
  EXPECT_GE(rig.session.cuts, 1);
  EXPECT_TRUE(board.Starting());
  EXPECT_EQ(view.Prompt(), kBoardQueryingText);
  EXPECT_EQ(board.BoardCity(), kShenzhen);
  rig.channel.Stall(false);
  rig.channel.Script(kGetNew, ListAnswer(false, 9, ListData(9, 9)));
  board.ResumeRefresh();
  ASSERT_TRUE(rig.host.Pump(board, [&] { return !board.Starting(); }));
  EXPECT_EQ(board.BoardCity(), 40000);
  EXPECT_EQ(board.Count(), 9);
  EXPECT_FALSE(board.RefreshPaused());
  EXPECT_EQ(rig.host.failures, 0);
}

TEST(BoardStart, SearchSendsItsWordsAndItsPagesFollow) {
  BoardRig rig;
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  rig.channel.Script(TMPSearchSetParam02Request::kCommand, ResultAnswer(0));
  rig.channel.Script(TMPSearchGetNew01Request::kCommand, ListAnswer(false, 356, ListData(356, 20)));
  rig.channel.Fallback(TMPSearchGetNew01Request::kCommand, ListAnswer(false, 356, ""));
  rig.channel.Script(TMPSearchGetOld01Request::kCommand, ListAnswer(false, 356, ListData(336, 10)));
  const std::string all = "A1\r\nA2\r\n", any = "Z9\r\n";
  board.StartSearch({kShenzhen, bcFreight, all, any});
  board.AwaitStart();
  EXPECT_TRUE(board.SearchMode());
  EXPECT_EQ(rig.session.listCity, 0);
  EXPECT_EQ(board.Count(), 356);
  view.SetCursor(view.TopIndex(), 2);
  EXPECT_EQ(view.PromptText(), "深圳 找到356当前3");

  const auto set = rig.channel.PacketsOf(TMPSearchSetParam02Request::kCommand);
  ASSERT_EQ(set.size(), 1u);
  const auto param = Decode<TMPSearchSetParam02Request>(set[0]);
  EXPECT_EQ(param.Kind, bcFreight);
  EXPECT_EQ(param.Regions, std::string("\x05\x9D\x00\x00", 4));
  EXPECT_EQ(param.Reserved, 0);
  EXPECT_EQ(param.Options, 0x00030001);
  EXPECT_EQ(param.OrKeys, any);
  EXPECT_EQ(param.AndKeys, all);
  EXPECT_LT(set[0].find(any), set[0].find(all));  // the any-of words first

  board.QueueMissing(20);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Store()[29].LoadState == lsLoaded; }));
  const auto older = Decode<TMPSearchGetOld01Request>(rig.channel.PacketsOf(0x27).at(0));
  EXPECT_EQ(older.Start, 336);
  EXPECT_EQ(older.Count, 10);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(0x26).size() == 2; }));
  EXPECT_EQ(Decode<TMPSearchGetNew01Request>(rig.channel.PacketsOf(0x26)[1]).KnownTotal, 356);
  EXPECT_TRUE(rig.channel.PacketsOf(kGetNew).empty());
  ExpectPositionsKept(board);
}

TEST(BoardStart, ASearchTheServerNoLongerHoldsIsSetUpAgainAndKeepsItsResult) {
  // After a fail-over the new connection holds no search: the server answers
  // the next result request with a reset and a total of 0.
  BoardRig rig;
  TBoard& board = *rig.board;
  rig.channel.Script(TMPSearchSetParam02Request::kCommand, ResultAnswer(0));
  rig.channel.Script(TMPSearchSetParam02Request::kCommand, ResultAnswer(0));
  rig.channel.Script(TMPSearchGetNew01Request::kCommand, ListAnswer(false, 12, ListData(12, 12)));
  rig.channel.Script(TMPSearchGetNew01Request::kCommand, ListAnswer(true, 0, ""));
  rig.channel.Fallback(TMPSearchGetNew01Request::kCommand, ListAnswer(false, 12, ""));
  board.StartSearch({kShenzhen, bcAll, "A\r\n", ""});
  board.AwaitStart();
  ASSERT_EQ(board.Count(), 12);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.PacketsOf(0x26).size() == 3; }));
  const auto set = rig.channel.PacketsOf(TMPSearchSetParam02Request::kCommand);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[1], set[0]) << "the same search, set up again";
  EXPECT_EQ(board.Count(), 12) << "the board keeps its result";
  EXPECT_EQ(board.Store()[0].LoadState, lsLoaded);
}

TEST(BoardStart, ARefusedSearchFailsWithThreeLogLines) {
  testsupport::CaptureLog log;
  BoardRig rig;
  rig.channel.Script(TMPSearchSetParam02Request::kCommand, ResultAnswer(2));
  rig.board->StartSearch({kShenzhen, bcAll, "A\r\n", ""});
  rig.board->AwaitStart();
  EXPECT_EQ(rig.view->Prompt(), kBoardSearchFailedText);
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], GbkToUtf8(entries[0]));
  EXPECT_NE(entries[1].find("2"), std::string::npos);
  EXPECT_EQ(entries[2], "127.0.0.9");
  EXPECT_EQ(rig.session.disconnects, 1);
  EXPECT_TRUE(rig.board->RefreshPaused());
  EXPECT_TRUE(rig.channel.PacketsOf(0x26).empty());
}

TEST(BoardStore, TotalsOutsideTheRangeFailTheMerge) {
  BoardRig rig;
  EXPECT_THROW(rig.board->SetTotal(-1), Exception);
  EXPECT_THROW(rig.board->SetTotal(TBoard::kMaxTotal + 1), Exception);
  EXPECT_EQ(rig.board->Count(), 0);
  rig.board->SetTotal(30);
  rig.board->SetTotal(10);  // the store never shrinks here
  EXPECT_EQ(rig.board->Count(), 30);
  EXPECT_EQ(rig.board->Total(), 10);
}

TEST(BoardView, Navigation) {
  enum Op { First, Prior, Next, Last, Up, Down, Touch3, Touch6 };
  const struct {
    const char* name;
    int32_t count, top, sel;
    Op op;
    bool changed;
    int32_t topAfter, selAfter;
  } cases[] = {
      {"last page of 20 in 7 rows", 20, 0, 0, Last, true, 14, 14},
      {"next from the last page", 20, 14, 14, Next, false, 14, 14},
      {"next", 20, 7, 9, Next, true, 14, 14},
      {"prior", 20, 14, 16, Prior, true, 7, 7},
      {"prior near the top", 20, 3, 3, Prior, true, 0, 0},
      {"prior at the top", 20, 0, 2, Prior, false, 0, 2},
      {"first", 20, 14, 15, First, true, 0, 0},
      {"first at the top", 20, 0, 3, First, false, 0, 3},
      {"down inside the page", 20, 0, 2, Down, true, 0, 3},
      {"down from the last visible row", 20, 0, 6, Down, true, 7, 7},
      {"down at the last message", 20, 14, 19, Down, false, 14, 19},
      {"up from the first visible row", 20, 7, 7, Up, true, 0, 6},
      {"up at the first message", 20, 0, 0, Up, false, 0, 0},
      {"touch a row", 20, 14, 14, Touch3, true, 14, 17},
      {"touch below the last message", 20, 14, 14, Touch6, false, 14, 14},
      {"last on an empty store", 0, 0, 0, Last, false, 0, 0},
      {"down on an empty store", 0, 0, 0, Down, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardRig rig;
    TBoard& board = *rig.board;
    TBoardView& view = *rig.view;
    board.SetTotal(c.count);
    view.SetRowsPerPage(7);
    view.SetCursor(c.top, c.sel);
    bool changed = false;
    switch (c.op) {
      case First:
        changed = view.FirstPage();
        break;
      case Prior:
        changed = view.PriorPage();
        break;
      case Next:
        changed = view.NextPage();
        break;
      case Last:
        changed = view.LastPage();
        break;
      case Up:
        changed = view.RowUp();
        break;
      case Down:
        changed = view.RowDown();
        break;
      case Touch3:
        changed = view.SelectRow(3);
        break;
      case Touch6:
        changed = view.SelectRow(6);
        break;
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(view.TopIndex(), c.topAfter);
    EXPECT_EQ(view.SelIndex(), c.selAfter);
  }
}

TEST(BoardView, StatusLine) {
  ListRig rig(356, 20);
  TBoardView& view = *rig.view;
  view.SetCursor(view.TopIndex(), 2);
  EXPECT_EQ(view.PromptText(), "深圳 总数356当前3");
  EXPECT_EQ(view.Prompt(), "深圳 总数356当前1");  // as the page's merge left it
  ListRig empty(0, 0);
  EXPECT_EQ(empty.view->Prompt(), "深圳 总数0");
  BoardRig unknown;
  EXPECT_EQ(unknown.view->PromptText(), " 总数0");
}

TEST(BoardView, AChangedMessageReloadsTheSlotThatHoldsIt) {
  // The view of message 99 was opened from row 1; what the store holds
  // when the change has been sent decides which slot is reloaded.
  const struct {
    const char* name;
    std::vector<int64_t> keys;  // 0: an empty slot
    int32_t sel;
    std::vector<int32_t> requeued;
  } cases[] = {
      {"still on the selected row", {1, 99, 2}, 1, {1}},
      {"two offers arrived above it", {5, 4, 1, 99, 2}, 1, {3}},
      {"new empty slots above it", {0, 0, 0, 1, 99}, 1, {4}},
      {"the selection moved below it", {99, 1, 2}, 2, {0}},
      {"gone from the store (a reset)", {7, 6, 5}, 1, {}},
      {"the store is empty", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardRig rig;
    TBoard& board = *rig.board;
    TBoardView& view = *rig.view;
    const auto n = static_cast<int32_t>(c.keys.size());
    board.SetTotal(n);
    for (int32_t i = 0; i < n; ++i) {
      if (c.keys[static_cast<size_t>(i)] == 0) continue;
      board.Store()[i].Key = c.keys[static_cast<size_t>(i)];
      board.Store()[i].LoadState = lsLoaded;
    }
    view.SetCursor(0, c.sel);
    view.Reload(99);
    // A reload is the slot's one-slot request, queued twice.
    std::vector<TPageRequest> expected;
    for (int32_t index : c.requeued) expected.insert(expected.end(), 2, TPageRequest{n - index, 1});
    EXPECT_EQ(board.PageQueue(), expected);
  }
}

TEST(BoardPause, CutsAStalledExchangeShortWhileTheOwnerGoesOn) {
  TBoardOptions options;
  options.PauseGrace = 100;
  options.EventStep = 5;
  options.FailuresToPause = 1;  // a failed cycle would pause the thread at once
  ListRig rig(5, 5, options);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  // The poll goes out and its answer never comes.
  rig.channel.Stall(true, 5000);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.Stalled() == 1; }));

  const auto begin = std::chrono::steady_clock::now();
  board.PauseRefresh();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the pause waited for the stalled exchange";
  EXPECT_GE(took, std::chrono::milliseconds(100)) << "the exchange had its grace";
  EXPECT_GE(rig.session.cuts, 1);
  // The owner's events turned all along.
  EXPECT_GE(rig.host.turns, 5);
  EXPECT_LT(rig.host.longestGap, std::chrono::milliseconds(500));
  EXPECT_EQ(rig.host.busyOn, rig.host.busyOff);
  EXPECT_TRUE(board.RefreshPaused());

  // The cut cycle is not a failed one; the board goes on after the resume.
  rig.channel.Stall(false);
  EXPECT_EQ(rig.host.failures, 0);
  EXPECT_NE(view.Prompt(), kBoardNetworkErrorText);
  rig.channel.Script(kGetNew, ListAnswer(false, 6, ListData(6, 1)));
  board.ResumeRefresh();
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return board.Total() == 6; }));
  EXPECT_FALSE(board.RefreshPaused());
  EXPECT_EQ(rig.host.failures, 0);
}

TEST(BoardPause, ASecondCommandFromTheEventsOfAPauseIsDropped) {
  TBoardOptions options;
  options.PauseGrace = 100;
  ListRig rig(5, 5, options);
  TBoard& board = *rig.board;
  rig.channel.Stall(true);
  rig.Advance(5001);
  ASSERT_TRUE(rig.host.Pump(board, [&] { return rig.channel.Stalled() == 1; }));
  int turns = 0, dropped = 0;
  rig.host.onProcessEvents = [&] {
    if (turns++ > 0) return;
    // A second tap: its pause is refused; a resume from the events (a
    // window that closes) does not let the thread go.
    try {
      board.PauseRefresh();
    } catch (const EAbort&) {
      ++dropped;
    }
    board.ResumeRefresh();
  };
  board.PauseRefresh();
  rig.host.onProcessEvents = nullptr;
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(board.RefreshPaused());
  rig.channel.Stall(false);
  // Nothing goes out while the first command holds the connection.
  const size_t sent = rig.channel.Count();
  rig.Advance(5001);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.channel.Count(), sent);
  // The next command pauses as usual.
  board.ResumeRefresh();
  board.PauseRefresh();
  EXPECT_TRUE(board.RefreshPaused());
  EXPECT_EQ(rig.host.busyOn, rig.host.busyOff);
}

TEST(BoardClose, NeverWaitsOnTheOwnerThread) {
  {
    SCOPED_TRACE("the thread waits for its merge");
    ListRig rig(5, 5);
    rig.Advance(5001);
    while (rig.channel.PacketsOf(kGetNew).size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.view.reset();   // the view goes first: it is told by the board
    rig.board.reset();  // nobody runs the merge: the stop flag ends the wait
  }
  {
    SCOPED_TRACE("a slow exchange");
    ListRig rig(5, 5);
    std::atomic<bool> inside{false};
    rig.channel.Gate([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    rig.Advance(5001);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.view.reset();
    rig.board.reset();
  }
  {
    SCOPED_TRACE("a pause while the thread waits for its merge runs the merge");
    ListRig rig(5, 5);
    rig.channel.Script(kGetNew, ListAnswer(false, 8, ListData(8, 3)));
    rig.Advance(5001);
    while (rig.channel.PacketsOf(kGetNew).size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.board->PauseRefresh();
    EXPECT_EQ(rig.board->Total(), 8);
    EXPECT_TRUE(rig.board->RefreshPaused());
    EXPECT_EQ(rig.host.busyOn, rig.host.busyOff);
  }
}

}  // namespace

// ------------------------------------------------------------ a kept page

namespace {

// A kept page of Count offers ("kept 0" the newest).
std::vector<TMyMsgItem> KeptItems(int count) {
  std::vector<TMyMsgItem> items;
  for (int k = 0; k < count; ++k) {
    TMyMsgItem m;
    m.Key = 100 - k;
    m.SetContent("kept " + std::to_string(k));
    m.SetTel("$1");
    m.LoadState = lsLoaded;
    items.push_back(std::move(m));
  }
  return items;
}

constexpr int64_t kMinute = 60000;

// Records what the board hands to its keeper: the list and how many
// offers its top holds without a gap.
struct RecordingKeeper : TBoardKeeper {
  struct TKeep {
    int32_t City, Category, Top;
    friend bool operator==(const TKeep&, const TKeep&) = default;
  };
  void Keep(const TBoardStore& store, int32_t city, int32_t category) override {
    int32_t top = 0;
    while (top < store.Count() && store[top].LoadState == lsLoaded) ++top;
    keeps.push_back({city, category, top});
  }
  std::vector<TKeep> keeps;
};

}  // namespace

TEST(BoardKept, AKeptPageShowsWithItsAgeUntilTheFirstPageReplacesIt) {
  enum End { Page, NoServer, PageFails };
  const struct {
    const char* name;
    End end;
    std::string prompt;  // empty: the list's status line
  } cases[] = {
      {"the first page arrives", Page, ""},
      {"no server", NoServer, "深圳 3分钟前 网络中断"},
      {"the page fails", PageFails, "深圳 3分钟前 列表失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardRig rig;
    TBoard& board = *rig.board;
    TBoardView& view = *rig.view;
    board.ShowKept(kShenzhen, bcAll, KeptItems(7), 3 * kMinute + 5000, false);
    EXPECT_TRUE(board.KeptShown());
    EXPECT_FALSE(board.ReadOnly());
    EXPECT_EQ(view.Prompt(), "深圳 3分钟前");
    ASSERT_EQ(board.Count(), 7);
    EXPECT_EQ(board.Store()[0].Content(), "kept 0");
    EXPECT_EQ(board.BoardCity(), kShenzhen);
    EXPECT_TRUE(board.PageQueue().empty()) << "a kept page has no empty slot to ask for";

    if (c.end == Page) rig.channel.Script(kGetNew, ListAnswer(false, 20, ListData(20, 20)));
    rig.session.connectFails = c.end == NoServer;
    board.StartList(kShenzhen, bcAll);
    EXPECT_EQ(view.Prompt(), "深圳 3分钟前 更新中...");
    EXPECT_EQ(rig.host.promptsNow, 1) << "shown at once";
    board.AwaitStart();
    if (c.end == Page) {
      EXPECT_FALSE(board.KeptShown());
      EXPECT_EQ(board.Count(), 20);
      EXPECT_EQ(board.Store()[0].Content(), "at 20");
      EXPECT_EQ(view.Prompt(), "深圳 总数20当前1");
    } else {
      // The kept page stays, still marked with its age, which goes on.
      EXPECT_TRUE(board.KeptShown());
      EXPECT_EQ(board.Count(), 7);
      EXPECT_EQ(view.Prompt(), c.prompt);
      rig.Advance(57 * kMinute);
      EXPECT_EQ(view.PromptText(),
                c.prompt.substr(0, c.prompt.find(' ')) + " 1小时前" + c.prompt.substr(c.prompt.rfind(' ')));
      // The next start replaces it.
      rig.session.connectFails = false;
      rig.channel.Script(kGetNew, ListAnswer(false, 3, ListData(3, 3)));
      board.StartList(kShenzhen, bcAll);
      board.AwaitStart();
      EXPECT_FALSE(board.KeptShown());
      EXPECT_EQ(view.Prompt(), "深圳 总数3当前1");
    }
  }
}

TEST(BoardKept, TheOfflineViewNeverConnects) {
  TBoardOptions options;
  options.PollInterval = 10;
  BoardRig rig(options);
  rig.Idle(20);
  TBoard& board = *rig.board;
  TBoardView& view = *rig.view;
  board.ShowKept(kShenzhen, bcAll, KeptItems(7), 20000, true);
  EXPECT_TRUE(board.ReadOnly());
  EXPECT_EQ(view.Prompt(), "深圳 刚刚 当前1");
  // Starts, searches and resumes are ignored; the clock passes many polls.
  board.StartList(kShenzhen, bcAll);
  board.StartSearch({kShenzhen, bcAll, "A\r\n", ""});
  board.ResumeRefresh();
  EXPECT_FALSE(board.Starting());
  for (int i = 0; i < 5; ++i) {
    rig.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    board.RunPending();
  }
  EXPECT_EQ(rig.channel.Count(), 0u);
  EXPECT_EQ(rig.session.relogins + rig.session.logins + rig.session.disconnects, 0);
  EXPECT_TRUE(board.RefreshPaused());
  EXPECT_EQ(board.Count(), 7);
  // The status line follows the selection and the age.
  ASSERT_TRUE(view.RowDown());
  view.UpdatePrompt();
  EXPECT_EQ(view.Prompt(), "深圳 刚刚 当前2");
  rig.Advance(2 * 60 * kMinute);
  view.UpdatePrompt();
  EXPECT_EQ(view.Prompt(), "深圳 2小时前 当前2");
}

TEST(BoardKept, TheKeeperGetsAChangedListAtMostEveryKeepInterval) {
  TBoardOptions options;
  options.KeepInterval = 30000;
  BoardRig rig(options);
  rig.Idle(20);
  TBoard& board = *rig.board;
  RecordingKeeper keeper;
  board.SetKeeper(&keeper);
  using K = RecordingKeeper::TKeep;
  auto poll = [&](int32_t total, int32_t fresh) {
    const size_t sent = rig.channel.PacketsOf(kGetNew).size();
    rig.channel.Script(kGetNew, ListAnswer(false, total, ListData(total, fresh)));
    rig.Idle(total);
    rig.Advance(5001);
    ASSERT_TRUE(rig.host.Pump(
        board, [&] { return rig.channel.PacketsOf(kGetNew).size() > sent && board.Total() == total; }));
  };
  // A start's first page is kept at once.
  rig.channel.Script(kGetNew, ListAnswer(false, 20, ListData(20, 20)));
  board.StartList(kShenzhen, bcAll);
  board.AwaitStart();
  EXPECT_EQ(keeper.keeps, (std::vector<K>{{kShenzhen, bcAll, 20}}));
  // New offers within the interval wait; a poll without any keeps nothing;
  // the first change after the interval is kept.
  poll(22, 2);
  EXPECT_EQ(keeper.keeps.size(), 1u);
  rig.Advance(30000);
  poll(22, 0);
  EXPECT_EQ(keeper.keeps.size(), 1u);
  poll(23, 1);
  EXPECT_EQ(keeper.keeps.back(), (K{kShenzhen, bcAll, 23}));
  // A search is never kept; a change not yet kept goes before the switch.
  poll(25, 2);
  EXPECT_EQ(keeper.keeps.size(), 2u);
  rig.channel.Script(TMPSearchSetParam02Request::kCommand, ResultAnswer(0));
  rig.channel.Script(TMPSearchGetNew01Request::kCommand, ListAnswer(false, 4, ListData(4, 4)));
  board.StartSearch({kShenzhen, bcAll, "A\r\n", ""});
  board.AwaitStart();
  EXPECT_EQ(keeper.keeps,
            (std::vector<K>{{kShenzhen, bcAll, 20}, {kShenzhen, bcAll, 23}, {kShenzhen, bcAll, 25}}));
  board.KeepNow();
  EXPECT_EQ(keeper.keeps.size(), 3u);
  // Another list: its first page at once, and KeepNow whenever asked.
  rig.channel.Script(kGetNew, ListAnswer(false, 9, ListData(9, 9)));
  board.StartList(40000, bcFreight);
  board.AwaitStart();
  EXPECT_EQ(keeper.keeps.back(), (K{40000, bcFreight, 9}));
  board.KeepNow();
  EXPECT_EQ(keeper.keeps.size(), 5u);
  // A kept page shown is not kept again.
  board.ShowKept(kShenzhen, bcAll, KeptItems(3), 0, true);
  board.KeepNow();
  EXPECT_EQ(keeper.keeps.size(), 5u);
}
