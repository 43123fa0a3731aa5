// The message view and the details window on the offscreen platform, over
// the plain view with an in-memory channel and board: the telephone box
// for each code, the buttons of one's own and other users' messages, Enter
// and a click on the telephone box, the change of state and its refusal,
// the counters, the details window's texts; with renderings.
#include "board/ui/uView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "app/uDM.h"
#include "tests/board/ViewFakes.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

using namespace viewfakes;

// Builds the view logic over fakes, so every test drives the form with no network and no real
// board; the channel's Answer lambda decides each server reply.
class ViewForm : public ::testing::Test {
 protected:
  // The board fake is passed twice, filling two roles of TMsgView, and the shared texts start
  // empty.
  ViewForm() : logic(channel, board, board, config, TMPSharedTexts{}) {
    // The user name "demo" is what makes a message one's own when the telephone answer names that
    // user as publisher.
    config.Update([&](TSettings& s) { s.Username = "demo"; });
    board.TotalCount = 2;
  }
  // Opens the selected slot as the main window's command does, but shows
  // the view without a modal loop.
  std::unique_ptr<TfrmView> Open() {
    // OpenSelected yields nothing when the selection cannot be opened; Open then returns null,
    // which tests check with ASSERT_TRUE before using the view.
    auto slot = logic.OpenSelected();
    if (!slot) return nullptr;
    auto view = std::make_unique<TfrmView>(logic, *slot);
    // Each handler records into a vector, so a test reads what the form asked for without any
    // dialog; calls joins the area and the telephone text with "|", e.g. "020|020-87654321".
    view->OnCall = [this](const std::string& area, const std::string& tel) {
      calls.push_back(area + "|" + tel);
    };
    view->OnViewUser = [this](const std::string& user) { viewedUsers.push_back(user); };
    view->OnMessage = [this](const std::string& text) { messages.push_back(text); };
    view->show();
    return view;
  }
  // Buttons are drawn by a paint-box twin, so visibility is judged on the twin; a button with no
  // twin counts as hidden.
  bool Shown(TfrmView& view, QPushButton* button) {
    TPaintBox* twin = view.TwinOf(*button);
    return twin && twin->isVisible();
  }

  FakeChannel channel;
  FakeBoard board;
  TConfig config;
  // Declared after channel, board and config because its initializer uses them, and members are
  // initialized in declaration order.
  TMsgView logic;
  std::vector<std::string> calls, viewedUsers, messages;
};

TEST_F(ViewForm, AnotherUsersMessageWithItsNumber) {
  board.Slots = {Loaded(5, "$1", "zhangsan")};
  board.Slots[0].SetContent(Utf8ToGbk("广州→北京，服装 8吨，求9.6米厢车，今天装货，价格面议。"));
  // The high half packs the date, with month 12 at bit 5 and day 16 in the low five bits; the low
  // half packs hour 8 at bit 11 and minute 30 at bit 5, which the user-and-time label shows as
  // "12-16 8:30".
  board.Slots[0].PubTime = ((46u << 9 | 12u << 5 | 16u) << 16) | (8u << 11 | 30u << 5);
  channel.Answer = [](const TMPRequest&, TMsgBase& r) {
    // The reply text is GBK, as from the server; the form shows it as UTF-8.
    TelAnswer(r, Utf8ToGbk("张先生 0755-12345678 13912345678"), "zhangsan");
  };
  auto view = Open();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->windowTitle(), "查看信息 - " + ApplicationTitle());
  EXPECT_EQ(view->lblLocAndCat->text(), "广东广州 货源");
  EXPECT_EQ(view->lblState->text(), "");
  EXPECT_EQ(view->lblUserAndTime->text(), "zhangsan 发布于12-16 8:30");
  EXPECT_EQ(view->txtTel->toPlainText(), "张先生 0755-12345678 13912345678");
  EXPECT_TRUE(Shown(*view, view->btnCallUser));
  EXPECT_TRUE(Shown(*view, view->btnViewUser));
  EXPECT_FALSE(Shown(*view, view->btnMsgClose));
  EXPECT_FALSE(Shown(*view, view->btnMsgDelete));
  EXPECT_TRUE(Shown(*view, view->btnCancel));
  // Opening counts one view in the total and one in the per-city tally, kept as "code:count" text.
  EXPECT_EQ(config.Value().ViewHit, 1);
  EXPECT_EQ(config.Value().CityViewHitCount, "40192:1");
  testsupport::SaveScreenshot(*view, "TfrmView", 1);
  testsupport::SaveScreenshot(*view, "TfrmView@2x", 2);
  // An empty list means no layout problem was found on any handheld size.
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*view, "TfrmView"), std::vector<std::string>{});

  // A click on the telephone box calls; so does the call button; the
  // details button asks for the publisher.
  QTest::mouseClick(view->txtTel->viewport(), Qt::LeftButton);
  // Calling the twin's OnClick runs the same handler a click on the drawn button would.
  view->TwinOf(*view->btnCallUser)->OnClick();
  view->TwinOf(*view->btnViewUser)->OnClick();
  EXPECT_EQ(calls, (std::vector<std::string>{"020|张先生 0755-12345678 13912345678",
                                             "020|张先生 0755-12345678 13912345678"}));
  EXPECT_EQ(viewedUsers, std::vector<std::string>{"zhangsan"});
}

TEST_F(ViewForm, StatusCodesOpenWithTheirTexts) {
  // These codes take the texts of the fixed constants instead of a telephone request, so no packet
  // goes out, yet each open still counts a view.
  board.Slots = {Loaded(1, "$2", "a"), Loaded(2, "$3", "b", msClosed)};
  auto level = Open();
  EXPECT_EQ(level->txtTel->toPlainText().toStdString(), kTelLevelText);
  // Moving the selection makes the next Open read the second slot, whose closed state gives the
  // state label its text.
  board.Sel = 1;
  auto limit = Open();
  EXPECT_EQ(limit->txtTel->toPlainText().toStdString(), kTelLimitText);
  EXPECT_EQ(limit->lblState->text(), "已成交");
  EXPECT_TRUE(channel.Packets.empty());
  EXPECT_EQ(config.Value().ViewHit, 2);
}

TEST_F(ViewForm, OwnMessageOffersCloseAndDeleteAndEnterStillCalls) {
  board.Slots = {Loaded(1, "$1", "x"), Loaded(9, "$1", "x")};
  board.Sel = 1;
  // The server's answer names the user as publisher: the message is one's own.
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { TelAnswer(r, "020-87654321", "demo"); };
  auto view = Open();
  EXPECT_TRUE(Shown(*view, view->btnMsgClose));
  EXPECT_TRUE(Shown(*view, view->btnMsgDelete));
  EXPECT_FALSE(Shown(*view, view->btnCallUser));
  EXPECT_FALSE(Shown(*view, view->btnViewUser));
  testsupport::SaveScreenshot(*view, "TfrmView_own", 1);

  QTest::mouseClick(view->txtTel->viewport(), Qt::LeftButton);  // no call on one's own
  EXPECT_TRUE(calls.empty());
  // Enter sent to the content box still places the call, although a click on the telephone box
  // does not for one's own message.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(view->txtContent, &enter);
  EXPECT_EQ(calls, std::vector<std::string>{"020|020-87654321"});

  // Result 0 is success: the dialog closes as Accepted, a change to state 1 for key 9 goes out,
  // and only that key is reloaded on the board.
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { dynamic_cast<TMPChgMIS01Response&>(r).Result = 0; };
  view->TwinOf(*view->btnMsgClose)->OnClick();
  EXPECT_EQ(view->result(), QDialog::Accepted);
  EXPECT_FALSE(view->isVisible());
  const auto sent = Decode<TMPChgMIS01Request>(channel.Packets.back());
  EXPECT_EQ(sent.Key, 9);
  EXPECT_EQ(sent.NewState, 1);
  EXPECT_EQ(board.Reloaded, std::vector<int64_t>{9});
  EXPECT_TRUE(messages.empty());
}

TEST_F(ViewForm, RefusedOrFailedChangeIsTold) {
  board.Slots = {Loaded(9, "$1", "demo")};
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { TelAnswer(r, "1", "demo"); };
  auto view = Open();
  // Result -1 is a refusal; the one message shown carries the code.
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { dynamic_cast<TMPChgMIS01Response&>(r).Result = -1; };
  view->btnMsgDeleteClick();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("-1"), std::string::npos);

  channel.Answer = [](const TMPRequest&, TMsgBase& r) { TelAnswer(r, "1", "demo"); };
  auto again = Open();
  // The thrown text is GBK; the message handed to OnMessage is expected in UTF-8.
  channel.Answer = [](const TMPRequest&, TMsgBase&) { throw Exception(Utf8ToGbk("网络错误，无可用服务器")); };
  again->btnMsgCloseClick();
  EXPECT_EQ(messages.back(), "网络错误，无可用服务器");
  // Each pause of the board is matched by a resume, even when the exchange throws.
  EXPECT_EQ(board.Pauses, board.Resumes);
}

TEST(UserInfoForm, ShowsTheDetails) {
  TMPGetUserInfo01Response r;
  // The link is taken from the vip element of Site; while that element is well formed, the level
  // label shows the first of its two texts.
  r.Site = "<url><vip>http://vip.example.cn/logistics</vip></url>";
  r.UserType = 2;
  r.UserScope = 11;
  r.Region = 40061;
  r.Tel1 = "0512-66668888";
  r.Tel2 = "0512-66669999";
  r.Tel3 = "13912345678";
  r.Tel4 = "95105";
  r.RealName = Utf8ToGbk("王经理");
  r.NickName = Utf8ToGbk("苏州物流");
  r.Company = Utf8ToGbk("苏州驿途物流有限公司");
  r.Address = Utf8ToGbk("苏州市工业园区");
  r.Url = "http://www.example.cn";
  TUserInfo info;
  info.Fill(PublisherDetails("logistics", r));
  info.show();
  EXPECT_EQ(info.windowTitle(), "发布人资料 - " + ApplicationTitle());
  EXPECT_EQ(info.lblUserLevel->text(), "全国信用会员");
  EXPECT_EQ(info.lblwebsite->text(), "http://vip.example.cn/logistics");
  // The personal-site label repeats the website label.
  EXPECT_EQ(info.lblpesonSite->text(), info.lblwebsite->text());
  EXPECT_EQ(info.lblcity->text(), "江苏苏州");
  EXPECT_EQ(info.lblTel3->text(), "13912345678");
  EXPECT_EQ(info.lblURL->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  // The two bevels between the row groups.
  std::vector<int> bevels;
  for (QFrame* f : info.findChildren<QFrame*>())
    if (f->objectName().startsWith("Bevel")) bevels.push_back(f->y());
  std::sort(bevels.begin(), bevels.end());
  // Vertical positions in pixels after layout, sorted because the order of findChildren is not
  // relied on.
  EXPECT_EQ(bevels, (std::vector<int>{64, 150}));
  testsupport::SaveScreenshot(info, "TUserInfo", 1);
  testsupport::SaveScreenshot(info, "TUserInfo@2x", 2);
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(info, "TUserInfo"), std::vector<std::string>{});

  // A malformed membership text: no link, the level from the member level.
  r.Site = "<url><vip>x</url>";
  info.Fill(PublisherDetails("logistics", r));
  EXPECT_EQ(info.lblwebsite->text(), "");
  EXPECT_EQ(info.lblUserLevel->text(), "全国正式会员");
}

}  // namespace
