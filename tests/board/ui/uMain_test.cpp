// The main window on the offscreen platform over a scripted peer: row
// geometry and the text size, how rows are painted (colours from the oldest
// end, category texts, closed and deleted messages, telephone placeholders,
// times), the status line, navigation by buttons, keys and touch, the bar
// commands and their hooks, the first list on show, merges handed over by
// the refresh thread, the status line after each end of a start, the
// window that paints and drops taps while a pause waits, the background
// check and closing while the thread waits. Renderings at 1x and 2x land
// in screenshots/.
#include "board/ui/uMain.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "forms/uImages.h"
#include "tests/board/BoardTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TouchTaps.h"

using namespace boardtest;

namespace {

constexpr int32_t kShenzhen = 40197;
constexpr uint8_t kGetNew = TMPGetNew02Request::kCommand;
const QDate kToday(2026, 12, 16);

uint32_t DosTime(const QDate& d, int h, int m) {
  const uint32_t date = static_cast<uint32_t>(((d.year() - 1980) << 9) | (d.month() << 5) | d.day());
  const uint32_t time = static_cast<uint32_t>((h << 11) | (m << 5));
  return (date << 16) | time;
}

// A message of the board's sample page.
struct Sample {
  int32_t category;
  uint8_t state;
  const char* content;  // UTF-8
  const char* tel;
  QDate day;
  int hour, minute;
};

// The serialized page of Samples, newest first, positions Total down.
std::string SamplePage(const std::vector<Sample>& samples, int32_t total) {
  std::vector<TMsgItem> items(samples.size());
  TMsgList list;
  for (size_t k = 0; k < samples.size(); ++k) {
    TMsgItem& item = items[k];
    const Sample& s = samples[k];
    item.PubTime = DosTime(s.day, s.hour, s.minute);
    item.Serial = static_cast<uint16_t>(total - static_cast<int32_t>(k));
    item.Category = s.category;
    item.State = s.state;
    item.Location = kShenzhen;
    item.SetContent(Utf8ToGbk(s.content));
    item.SetTel(s.tel);
    item.SetPublisher("pub");
    list.Add(&item);
  }
  return list.SaveToString();
}

const std::vector<Sample> kSamples = {
    {mcFreight, msOpen, "深圳→广州 钢材20吨 求9.6米高栏", "$1", kToday, 9, 5},
    {mcVehicle, msOpen, "13米平板车 今天空车 回上海", "13800001111", kToday, 8, 40},
    {mcFreight, msClosed, "深圳→东莞 纸箱3吨", "$2", kToday, 8, 2},
    {mcFreight, msDeleted, "已删除的货源", "$1", kToday, 7, 59},
    {mcVehicle, msOpen, "4.2米厢车 找回程货", "$3", kToday.addDays(-1), 23, 59},
    {0, msOpen, "招聘司机两名", "0755-88886666", kToday.addDays(-7), 6, 30},
    {mcFreight, msOpen, "深圳→长沙 家具 整车", "$1", kToday.addDays(-1), 18, 15},
};

class MainWindow : public ::testing::Test {
 protected:
  MainWindow() {
    session_.clock = &clock_;
    session_.loginTick = clock_.load();
  }
  ~MainWindow() override { form_.reset(); }

  // A window of Board px (board height) with City's list as Answer gave it.
  TfrmMain& Open(std::string answer, int boardHeight = 236, bool show = true) {
    channel_.Script(kGetNew, std::move(answer));
    channel_.Fallback(kGetNew, ListAnswer(false, 0, ""));
    TBoardOptions options = options_;
    options.Tick = [this] { return clock_.load(); };
    options.IdleStep = 2;
    session_.onCut = [this] { channel_.Cut(); };
    form_ = std::make_unique<TfrmMain>(channel_, session_, kShenzhen, options);
    form_->Today = [] { return kToday; };
    form_->IsForeground = [this] { return foreground_; };
    // The window comes up with a board of the wanted height, so its first
    // paint already meets only the rows of that board.
    form_->resize(480, form_->mnuMain->sizeHint().height() + 1 + boardHeight + 1 + kBarHeight);
    form_->OnView = [this](int32_t i) { views_.push_back(i); };
    form_->OnSearch = [this] { ++searches_; };
    form_->OnError = [this](const std::string& e) { errors_.push_back(e); };
    if (show) {
      form_->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
      EXPECT_EQ(form_->pbxMsg->height(), boardHeight);
      // The first list has run when the status line tells its outcome.
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return channel_.Count() > 0 && !Prompt().isEmpty() && Prompt() != kBoardQueryingText; },
          3000));
    }
    return *form_;
  }
  QString Prompt() const { return form_->lblPrompt->text(); }
  TBoard& Board() { return form_->Board(); }
  TBoardView& View() { return form_->View(); }
  void ClickTwin(QPushButton& button) {
    TPaintBox* twin = form_->TwinOf(button);
    ASSERT_NE(twin, nullptr);
    QTest::mouseClick(twin, Qt::LeftButton, {}, twin->rect().center());
  }
  QImage BoardImage() {
    return testsupport::RenderWidget(*form_->pbxMsg, 1).convertToFormat(QImage::Format_RGB32);
  }

  TBoardOptions options_;
  std::atomic<uint32_t> clock_{1000000};
  ScriptedChannel channel_;
  FakeSession session_;
  std::unique_ptr<TfrmMain> form_;
  bool foreground_ = true;
  std::vector<int32_t> views_;
  std::vector<std::string> errors_;
  int searches_ = 0;
};

TEST(BoardRows, TelephoneAndTimeTexts) {
  const struct {
    std::string tel, shown;
  } tels[] = {{"$1", kRowTelHidden},
              {"$2", kRowTelLevel},
              {"$3", kRowTelLimit},
              {"$4", "$4"},
              {"$1 0755****", kRowTelHidden},  // "$1" may carry more after it
              {"$33", "$33"},                  // "$2" and "$3" are whole texts
              {"$", "$"},
              {"13800001111", "13800001111"},
              {Utf8ToGbk("0755-1 转 8"), "0755-1 转 8"}};
  for (const auto& t : tels) EXPECT_EQ(RowTelText(t.tel), t.shown) << t.tel;

  const struct {
    QDate day;
    int h, m;
    std::string shown;
  } times[] = {{kToday, 9, 5, "[09:05]"},
               {kToday, 0, 0, "[00:00]"},
               {kToday.addDays(-1), 23, 59, "[昨天23:59]"},
               {kToday.addDays(-30), 7, 1, "[昨天07:01]"},  // any earlier day
               {kToday.addDays(1), 10, 0, "[10:00]"}};      // a later clock than ours
  for (const auto& t : times) EXPECT_EQ(RowTimeText(DosTime(t.day, t.h, t.m), kToday), t.shown) << t.shown;
  EXPECT_EQ(RowTimeText(0, kToday), "[昨天00:00]");  // no date at all
}

TEST_F(MainWindow, RowGeometryAndTextSize) {
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)));
  ASSERT_EQ(form.pbxMsg->height(), 236);
  EXPECT_EQ(View().RowsPerPage(), 7);
  EXPECT_EQ(form.RowHeight(), 33);
  EXPECT_EQ(form.Line1Top(), 2);
  EXPECT_EQ(form.Line2Top(), 16);
  EXPECT_EQ(form.BoardFont().pointSize(), 9);

  QTest::mouseClick(form.btnExtend, Qt::LeftButton);
  EXPECT_EQ(form.RowHeight(), 38);
  EXPECT_EQ(form.Line2Top(), 18);
  EXPECT_EQ(form.Line1Top(), 2);
  EXPECT_EQ(form.CategoryWidth(), 20);
  EXPECT_EQ(View().RowsPerPage(), 6);
  EXPECT_EQ(form.BoardFont().pointSize(), 11);
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_larger").isEmpty());

  // Limits: 27 at most, 9 at least.
  for (int i = 0; i < 12; ++i) form.TextSize(true);
  EXPECT_EQ(form.BoardFont().pointSize(), 27);
  const int rowAt27 = form.RowHeight();
  form.TextSize(true);
  EXPECT_EQ(form.BoardFont().pointSize(), 27);
  EXPECT_EQ(form.RowHeight(), rowAt27);
  for (int i = 0; i < 12; ++i) QTest::mouseClick(form.btnSmaller, Qt::LeftButton);
  EXPECT_EQ(form.BoardFont().pointSize(), 9);
  EXPECT_EQ(form.RowHeight(), 33);
  EXPECT_EQ(form.Line2Top(), 16);
  EXPECT_EQ(form.CategoryWidth(), 18);
  EXPECT_EQ(View().RowsPerPage(), 7);
}

TEST_F(MainWindow, NavigationAndStatusLine) {
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)));
  EXPECT_EQ(Prompt(), "深圳 总数20当前1");
  QTest::mouseClick(form.btnLast, Qt::LeftButton);
  EXPECT_EQ(View().TopIndex(), 14);
  EXPECT_EQ(View().SelIndex(), 14);
  EXPECT_EQ(Prompt(), "深圳 总数20当前15");
  QTest::mouseClick(form.btnNext, Qt::LeftButton);
  EXPECT_EQ(View().TopIndex(), 14);
  QTest::keyClick(&form, Qt::Key_Left);
  EXPECT_EQ(View().TopIndex(), 7);
  QTest::keyClick(&form, Qt::Key_Up);
  EXPECT_EQ(View().SelIndex(), 6);
  EXPECT_EQ(View().TopIndex(), 0);
  QTest::keyClick(&form, Qt::Key_Down);
  EXPECT_EQ(View().SelIndex(), 7);
  EXPECT_EQ(View().TopIndex(), 7);
  QTest::keyClick(&form, Qt::Key_Right);
  EXPECT_EQ(View().TopIndex(), 14);
  QTest::mouseClick(form.btnFirst, Qt::LeftButton);
  EXPECT_EQ(View().TopIndex(), 0);

  // A touch selects row 2 and opens it; Enter opens the selection too.
  QTest::mouseClick(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, 2 * 33 + 5));
  EXPECT_EQ(View().SelIndex(), 2);
  EXPECT_EQ(Prompt(), "深圳 总数20当前3");
  QTest::keyClick(&form, Qt::Key_Return);
  EXPECT_EQ(views_, (std::vector<int32_t>{2, 2}));
  EXPECT_TRUE(form.isVisible());
  // A touch below the last row selects nothing.
  QTest::mouseClick(form.btnLast, Qt::LeftButton);
  QTest::mousePress(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, 6 * 33 + 5));
  EXPECT_EQ(View().SelIndex(), 14);
}

// On a touch screen, with no mouse events made from the touches: the
// navigation column and the rows answer a finger as they answer a click.
TEST_F(MainWindow, TouchWorksTheNavigationColumnAndTheRows) {
  testsupport::TNoMouseFromTouch noMouse;
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)));
  struct TCase {
    TPaintBox* Button;
    int32_t Top;
  } steps[] = {{form.btnLast, 14}, {form.btnPre, 7}, {form.btnFirst, 0}, {form.btnNext, 7}};
  for (const TCase& c : steps) {
    testsupport::TouchTap(c.Button);
    EXPECT_EQ(View().TopIndex(), c.Top) << c.Button->objectName().toStdString();
  }
  testsupport::TouchTap(form.btnFirst);
  testsupport::TouchTap(form.pbxMsg, QPoint(100, 2 * form.RowHeight() + 5));
  EXPECT_EQ(View().SelIndex(), 2);
  EXPECT_EQ(views_, (std::vector<int32_t>{2})) << "a tap on a row opens it";
}

TEST_F(MainWindow, PaintsTheRowsOfTheSamplePage) {
  TfrmMain& form = Open(ListAnswer(false, 356, SamplePage(kSamples, 356)));
  View().SetCursor(View().TopIndex(), 2);
  View().UpdatePrompt();
  EXPECT_EQ(Prompt(), "深圳 总数356当前3");
  form.pbxMsg->repaint();
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main@2x", 2).isEmpty());

  const QImage image = BoardImage();
  const int w = image.width();
  auto rowTop = [&](int row) { return row * form.RowHeight(); };
  // Backgrounds: from the oldest end (356 - i even: blue-ish), the selection highlighted.
  const QColor highlight = form.pbxMsg->palette().color(QPalette::Highlight);
  for (int row = 0; row < 7; ++row) {
    const QColor expected =
        row == 2 ? highlight : ((356 - row) % 2 == 0 ? QColor(221, 238, 255) : QColor(238, 255, 221));
    EXPECT_EQ(QColor(image.pixel(w - 3, rowTop(row) + 1)), expected) << row;
  }
  // Line 1: where blue (category) and black (content) ink starts.
  auto firstInk = [&](int row, auto test) {
    for (int x = 0; x < w; ++x)
      for (int y = rowTop(row) + form.Line1Top(); y < rowTop(row) + form.Line1Top() + 12; ++y)
        if (test(QColor(image.pixel(x, y)))) return x;
    return -1;
  };
  auto blue = [](const QColor& c) { return c.blue() > 180 && c.red() < 90 && c.green() < 90; };
  auto black = [](const QColor& c) { return c.red() < 70 && c.green() < 70 && c.blue() < 70; };
  EXPECT_GE(firstInk(0, blue), 2);
  EXPECT_LT(firstInk(0, blue), 6);
  EXPECT_GE(firstInk(0, black), 18);  // open freight: content in the category column's width
  EXPECT_LT(firstInk(0, black), 24);
  View().SetCursor(View().TopIndex(), 0);  // row 2 unselected to see its colours
  form.pbxMsg->repaint();
  const QImage again = BoardImage();
  auto firstInkIn = [&](const QImage& img, int row, auto test) {
    for (int x = 0; x < w; ++x)
      for (int y = rowTop(row) + form.Line1Top(); y < rowTop(row) + form.Line1Top() + 12; ++y)
        if (test(QColor(img.pixel(x, y)))) return x;
    return -1;
  };
  // Closed freight: "货[已成交]" in blue, the content 48 px further right.
  EXPECT_GE(firstInkIn(again, 2, black), 18 + 48);
  EXPECT_LT(firstInkIn(again, 2, black), 18 + 48 + 6);
  // Deleted: only its text, no category.
  EXPECT_EQ(firstInkIn(again, 3, blue), -1);
  EXPECT_LT(firstInkIn(again, 3, black), 6);
  // No category: the content at the left edge.
  EXPECT_EQ(firstInkIn(again, 5, blue), -1);
  EXPECT_LT(firstInkIn(again, 5, black), 6);
  // Every visible row is loaded: nothing was queued for the empty slots below.
  EXPECT_TRUE(Board().PageQueue().empty());
  EXPECT_EQ(channel_.PacketsOf(TMPGetOld02Request::kCommand).size(), 0u);
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "board_main"), std::vector<std::string>{});
}

TEST_F(MainWindow, EmptySlotsOnThePageAreQueuedAndLoadedOlderPagesRepaint) {
  TfrmMain& form = Open(ListAnswer(false, 120, ListData(120, 20)));
  channel_.Script(TMPGetOld02Request::kCommand, ListAnswer(false, 120, ListData(100, 10)));
  QTest::mouseClick(form.btnNext, Qt::LeftButton);
  QTest::mouseClick(form.btnNext, Qt::LeftButton);  // rows 14-20: slot 20 is empty
  ASSERT_TRUE(QTest::qWaitFor([&] { return Board().Store()[29].LoadState == lsLoaded; }, 3000));
  const auto old = channel_.PacketsOf(TMPGetOld02Request::kCommand);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(Decode<TMPGetOld02Request>(old[0]).Start, 100);
  EXPECT_EQ(Board().Store()[20].Content(), "at 100");
}

TEST_F(MainWindow, FirstListOnShowAndMergesFromTheThread) {
  TfrmMain& form = Open(ListAnswer(false, 120, ListData(120, 20)));
  EXPECT_EQ(Board().BoardCity(), kShenzhen);
  EXPECT_EQ(Board().Count(), 120);
  EXPECT_TRUE(form.tmrMinChk->isActive());
  channel_.Script(kGetNew, ListAnswer(false, 121, ListData(121, 1)));
  clock_ += 5001;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Board().Total() == 121; }, 3000));
  EXPECT_EQ(Board().Store()[0].Content(), "at 121");
  EXPECT_EQ(Prompt(), "深圳 总数121当前1");
}

// The owner thread's turns: a zero-interval timer that notes the longest
// time between two of its ticks.
class Turns {
 public:
  Turns() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      if (ticks_ > 0) longest_ = std::max(longest_, now - last_);
      last_ = now;
      ++ticks_;
    });
    timer_.start(0);
  }
  int Ticks() const { return ticks_; }
  std::chrono::milliseconds Longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  QTimer timer_;
  int ticks_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

// Counts the paints of a widget.
class Paints : public QObject {
 public:
  explicit Paints(QWidget& widget) { widget.installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

TEST_F(MainWindow, EveryEndOfAListStartShowsInTheStatusLine) {
  Open("!");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Prompt() == kBoardListFailedText; }, 3000));
  // A list is shown when the next starts fail: it stays.
  channel_.Script(kGetNew, ListAnswer(false, 356, SamplePage(kSamples, 356)));
  form_->btnBackClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Prompt() == "深圳 总数356当前1"; }, 3000));

  // No server answers the connect (it drops the attempts): the window
  // goes on while the thread waits, and the connect's failure is shown.
  session_.connectError = Utf8ToGbk("网络错误，无可用服务器");
  session_.Hang(true, 1500);
  Turns turns;
  const auto begin = std::chrono::steady_clock::now();
  form_->btnBackClick();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  EXPECT_EQ(Prompt(), kBoardQueryingText);
  ASSERT_TRUE(QTest::qWaitFor([&] { return session_.Connecting() == 1; }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Prompt() == "网络错误，无可用服务器"; }, 5000));
  EXPECT_GT(turns.Ticks(), 10);
  EXPECT_LT(turns.Longest(), std::chrono::milliseconds(500));
  EXPECT_TRUE(errors_.empty()) << "the status line tells it, no box";
  EXPECT_EQ(Board().Count(), 356);
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "board_main_no_server").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "board_main_no_server@2x", 2).isEmpty());

  // No session on the new connection and the login window cancelled.
  session_.Hang(false);
  session_.newConnection = true;
  session_.loggedIn = false;
  int dialogs = 0;
  form_->OnLoginDialog = [&] {
    ++dialogs;
    return false;
  };
  form_->btnBackClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Prompt() == kBoardNoLoginText; }, 3000));
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "board_main_not_logged_in").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "board_main_not_logged_in@2x", 2).isEmpty());
}

TEST_F(MainWindow, APauseKeepsTheWindowPaintingAndDropsASecondTap) {
  options_.PauseGrace = 200;
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)));
  // The next poll goes out and its answer never comes.
  channel_.Stall(true, 5000);
  clock_ += 5001;
  ASSERT_TRUE(QTest::qWaitFor([&] { return channel_.Stalled() == 1; }, 3000));

  Paints paints(*form.pbxMsg);
  Turns turns;
  int opened = 0, paintsInPause = 0;
  std::chrono::steady_clock::duration took{};
  form.OnView = [&](int32_t) {
    if (++opened > 1) return;
    // A second tap on the row and a repaint while the pause waits.
    QTimer::singleShot(30, &form, [&] {
      QTest::mouseClick(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, 5));
      form.pbxMsg->update();
    });
    const int before = paints.count;
    const auto begin = std::chrono::steady_clock::now();
    Board().PauseRefresh();
    took = std::chrono::steady_clock::now() - begin;
    paintsInPause = paints.count - before;
    Board().ResumeRefresh();
  };
  QTest::mouseClick(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, 5));
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the pause waited for the stalled poll";
  EXPECT_GE(session_.cuts, 1);
  EXPECT_GT(paintsInPause, 0) << "the board painted while the pause waited";
  EXPECT_LT(turns.Longest(), std::chrono::milliseconds(500));
  QTest::qWait(50);
  EXPECT_EQ(opened, 1) << "the second tap started nothing, then or later";
  EXPECT_FALSE(form.Busy());
  EXPECT_FALSE(Board().RefreshPaused());
  channel_.Stall(false);
}

TEST_F(MainWindow, OfflineTheStatusLineCountsDownAndTheBoardComesBackByItself) {
  options_.FailuresToPause = 1;
  options_.RetryTextStep = 20;  // the countdown's timer, a second in the program
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)));
  // The network goes: the next poll fails and the board is offline.
  channel_.NoFallback(kGetNew);
  clock_ += 5001;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Board().Offline(); }, 3000));
  EXPECT_EQ(Prompt(), "网络中断，5秒后重试");
  EXPECT_TRUE(form.tmrRetry->isActive());
  // The countdown follows the clock.
  clock_ += 2500;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Prompt() == "网络中断，3秒后重试"; }, 3000))
      << Prompt().toStdString();
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_offline").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_offline@2x", 2).isEmpty());
  // The longest text fits the status line, also beside 返回 when it shows.
  const QFontMetrics metrics(form.lblPrompt->font());
  const int room = form.btnBack->x() - form.lblPrompt->x();
  ASSERT_LT(room, form.lblPrompt->width());
  for (const char* text : {"网络中断，120秒后重试", "网络中断，重试中..."})
    EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(text)), room) << text;
  // The user's commands work meanwhile: a tap opens the offer.
  QTest::mouseClick(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, form.RowHeight() + 5));
  EXPECT_EQ(views_, std::vector<int32_t>{1});

  // The network is back: the try due merges the offers that arrived, and
  // the status line is the list's again, with no tap.
  channel_.Script(kGetNew, ListAnswer(false, 22, ListData(22, 2)));
  channel_.Fallback(kGetNew, ListAnswer(false, 22, ""));
  clock_ += 2500;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Board().Offline(); }, 3000));
  EXPECT_EQ(Prompt(), "深圳 总数22当前2");
  EXPECT_FALSE(form.tmrRetry->isActive());
  EXPECT_EQ(Board().Store()[0].Content(), "at 22");
  QTest::qWait(60);
  EXPECT_EQ(Prompt(), "深圳 总数22当前2") << "no countdown after the return";
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_back").isEmpty());
}

// The sample page as a board kept from an earlier run.
TKeptBoard KeptSamples() {
  TKeptBoard kept;
  kept.City = kShenzhen;
  kept.Category = bcAll;
  for (size_t k = 0; k < kSamples.size(); ++k) {
    const Sample& s = kSamples[k];
    TMyMsgItem m;
    m.Key = 500 - static_cast<int64_t>(k);
    m.PubTime = DosTime(s.day, s.hour, s.minute);
    m.Category = s.category;
    m.State = s.state;
    m.Location = kShenzhen;
    m.SetContent(Utf8ToGbk(s.content));
    m.SetTel(s.tel);
    m.SetPublisher("pub");
    m.LoadState = lsLoaded;
    kept.Items.push_back(std::move(m));
  }
  return kept;
}

constexpr int64_t kThreeMinutes = 3 * 60000 + 4000;

TEST_F(MainWindow, AKeptPageShowsAtOnceWithItsAgeUntilTheFirstAnswer) {
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)), 236, false);
  std::vector<std::string> boxes;
  form.OnInfo = [&](const std::string& text) { boxes.push_back(text); };
  form.ShowKept(KeptSamples(), kThreeMinutes);
  // The first answer is slow to come.
  channel_.Stall(true);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(QTest::qWaitFor([&] { return channel_.Stalled() == 1; }, 3000));
  EXPECT_EQ(Prompt(), "深圳 3分钟前 更新中...");
  EXPECT_EQ(Board().Count(), static_cast<int32_t>(kSamples.size()));
  EXPECT_FALSE(form.lblOffline->isVisible()) << "no band: the list is on its way";
  EXPECT_TRUE(form.btnSearch->isEnabled());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_kept").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_kept@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "board_main_kept"), std::vector<std::string>{});
  // The status line fits beside 返回 too.
  const QFontMetrics metrics(form.lblPrompt->font());
  EXPECT_LE(metrics.horizontalAdvance(Prompt()), form.btnBack->x() - form.lblPrompt->x());
  // A kept offer opens as it was kept, nothing asked of the server.
  QTest::mouseClick(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, form.RowHeight() + 5));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("13米平板车 今天空车 回上海"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("13800001111"), std::string::npos) << boxes[0];
  EXPECT_TRUE(views_.empty());
  EXPECT_EQ(channel_.Count(), 1u);

  // The first answer replaces it.
  channel_.Stall(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Board().KeptShown(); }, 3000));
  EXPECT_EQ(Prompt(), "深圳 总数20当前1") << "a new list, from its top";
  EXPECT_EQ(Board().Store()[0].Content(), "at 20");
  QTest::mouseClick(form.pbxMsg, Qt::LeftButton, {}, QPoint(100, form.RowHeight() + 5));
  EXPECT_EQ(views_, std::vector<int32_t>{1});
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(MainWindow, TheOfflineViewIsMarkedAndSendsNothing) {
  options_.PollInterval = 20;
  options_.KeptTextStep = 20;  // a minute in the program
  // The band takes 22 px of the board's height.
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)), 236 + 22, false);
  std::vector<std::string> boxes;
  form.OnInfo = [&](const std::string& text) { boxes.push_back(text); };
  form.ShowOffline(KeptSamples(), kThreeMinutes);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_TRUE(form.OfflineView());
  EXPECT_TRUE(form.lblOffline->isVisible());
  EXPECT_EQ(form.lblOffline->text(), "离线浏览 · 3分钟前保存的信息 · 不联网");
  EXPECT_EQ(form.pbxMsg->y(), form.lblOffline->geometry().bottom() + 2) << "the board below the band";
  EXPECT_EQ(Prompt(), "深圳 3分钟前 当前1");
  // Every command that needs the network is disabled, on the bar (its
  // painted twins) and in the menus.
  for (QPushButton* b : {form.btnNewMsgs, form.btnCheckId, form.btnList, form.btnSearch}) {
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_FALSE(form.TwinOf(*b)->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(form.TwinOf(*b)->isVisible()) << b->objectName().toStdString() << ": shown, greyed";
  }
  for (QAction* a : {form.mnuCheckId, form.MenuItem1, form.mnuNewFreight, form.mnuNewVehicle, form.mnuList,
                     form.mnuSearch})
    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  EXPECT_TRUE(form.mnuExit->isEnabled());
  QTest::qWait(50);
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_offline_view").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "board_main_offline_view@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "board_main_offline_view"), std::vector<std::string>{});

  // The user reads: navigation, an offer's box; the age goes on.
  form.GoDown();
  EXPECT_EQ(Prompt(), "深圳 3分钟前 当前2");
  form.OpenSelected();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("13米平板车"), std::string::npos);
  clock_ += 60 * 60000;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Prompt() == "深圳 1小时前 当前2"; }, 3000))
      << Prompt().toStdString();
  EXPECT_EQ(form.lblOffline->text(), "离线浏览 · 1小时前保存的信息 · 不联网");
  // Many polls' worth of time and the close: nothing was sent.
  form.mnuSearchClick();
  form.btnSearchClick();
  EXPECT_EQ(searches_, 0);
  form.done(QDialog::Rejected);
  QTest::qWait(60);
  EXPECT_EQ(channel_.Count(), 0u);
  EXPECT_TRUE(views_.empty());
}

TEST_F(MainWindow, BarCommands) {
  TfrmMain& form = Open(ListAnswer(false, 20, ListData(20, 20)));
  EXPECT_FALSE(form.TwinOf(*form.btnBack)->isVisible());
  ClickTwin(*form.btnSearch);
  EXPECT_EQ(searches_, 1);
  EXPECT_TRUE(form.TwinOf(*form.btnBack)->isVisible());
  EXPECT_TRUE(Board().RepaintAsked());
  form.mnuSearch->trigger();
  EXPECT_EQ(searches_, 2);
  QTest::mouseDClick(form.lblPrompt, Qt::LeftButton);
  EXPECT_EQ(searches_, 3);

  channel_.Script(kGetNew, ListAnswer(false, 5, ListData(5, 5)));
  ClickTwin(*form.btnBack);
  EXPECT_FALSE(form.TwinOf(*form.btnBack)->isVisible());
  EXPECT_TRUE(form.TwinOf(*form.btnSearch)->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Board().Starting(); }, 3000));
  EXPECT_EQ(Board().Total(), 5);
  EXPECT_EQ(Decode<TMPGetNew02Request>(channel_.PacketsOf(kGetNew).back()).Region, kShenzhen);

  int city = 0;
  form.OnCitySelect = [&](int32_t& c) {
    ++city;
    c = 40000;
    return true;
  };
  channel_.Script(kGetNew, ListAnswer(false, 3, ListData(3, 3)));
  ClickTwin(*form.btnList);
  EXPECT_EQ(city, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Board().Starting(); }, 3000));
  EXPECT_EQ(Board().BoardCity(), 40000);
  EXPECT_EQ(Board().Total(), 3);

  std::vector<int> published;
  form.OnPublish = [&](int tag) { published.push_back(tag); };
  ClickTwin(*form.btnNewMsgs);
  form.mnuNewFreight->trigger();
  form.mnuNewVehicle->trigger();
  EXPECT_EQ(published, (std::vector<int>{0, 10, 20}));

  // Hooks left empty do nothing.
  ClickTwin(*form.btnCheckId);
  form.MenuItem1->trigger();
  form.mnuAbout->trigger();
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(errors_.empty());

  int asked = 0;
  form.OnConfirmExit = [&] { return ++asked == 2; };
  QTest::mouseClick(form.btnClose, Qt::LeftButton);
  EXPECT_TRUE(form.isVisible());
  QTest::mouseClick(form.btnClose, Qt::LeftButton);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(asked, 2);
}

TEST_F(MainWindow, EndsAfter180SecondsInTheBackground) {
  TfrmMain& form = Open(ListAnswer(false, 2, ListData(2, 2)));
  foreground_ = false;
  for (int i = 0; i < 100; ++i) form.tmrMinChkTimer();
  foreground_ = true;
  form.tmrMinChkTimer();
  EXPECT_EQ(form.MinChkTag(), 0);
  foreground_ = false;
  for (int i = 0; i < 179; ++i) form.tmrMinChkTimer();
  EXPECT_TRUE(form.isVisible());
  form.tmrMinChkTimer();
  EXPECT_FALSE(form.isVisible());
}

// An idle board in the foreground does not wake every second for the
// background count; the platform's word that the program left the
// foreground starts the count of seconds at once, its return stops it.
TEST_F(MainWindow, TheBackgroundCountTicksEverySecondOnlyInTheBackground) {
  TfrmMain& form = Open(ListAnswer(false, 2, ListData(2, 2)));
  form.tmrMinChkTimer();  // a look in the foreground
  EXPECT_TRUE(form.tmrMinChk->isActive());
  EXPECT_GE(form.tmrMinChk->interval(), 60000);
  form.ForegroundChanged(false);
  EXPECT_EQ(form.tmrMinChk->interval(), 1000);
  EXPECT_TRUE(form.tmrMinChk->isActive());
  form.ForegroundChanged(true);
  EXPECT_GE(form.tmrMinChk->interval(), 60000);
  EXPECT_EQ(form.MinChkTag(), 0);
}

TEST_F(MainWindow, ClosingWhileTheThreadWaitsForItsMerge) {
  Open(ListAnswer(false, 2, ListData(2, 2)));
  form_->close();
  clock_ += 5001;  // the closed window lets the thread go on
  while (channel_.PacketsOf(kGetNew).size() < 2) QThread::msleep(1);
  QThread::msleep(20);  // it now waits for a merge nobody runs
  form_.reset();
}

}  // namespace
