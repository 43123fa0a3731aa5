// The compose windows: the opening step (departure, destination and its
// caption rule, telephone boxes), the live preview from picks and typed
// fields, the results, OK held back inside the interval, the kept windows,
// the two-panel window, and renderings for review.
#include "publish/ui/uNewMsg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "pickers/uCitySel.h"
#include "pickers/uTextSel.h"
#include "publish/ui/uNewMsgFreight.h"
#include "publish/ui/uNewMsgVehicle.h"
#include "publish/ui/uNewMsgs.h"
#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

using namespace selectiontest;

// City codes from the reference city table; the city buttons and previews below show their names.
constexpr int32_t kGuangzhou = 40192, kShenzhen = 40197, kChangsha = 40176;

// Builds the context the compose windows read: a session with home city, telephones and a GBK
// company name, plus an interval check that returns intervalOk on every call. The default home,
// Changsha, lies in another province than the Guangzhou board, so the destination caption gets the
// province prefix ("湖南长沙"). Passing intervalOk = false makes OK show the interval box and leave
// the window open.
TComposeContext Context(int32_t home = kChangsha, bool intervalOk = true) {
  TComposeContext c;
  c.Session.HomeCity = home;
  c.Session.Tel1 = "020-8888";
  c.Session.Mobile = "13900000001";
  // The session keeps GBK text; the company checkbox shows it converted back, "测试物流".
  c.Session.Company = Utf8ToGbk("测试物流");
  c.IntervalElapsed = [intervalOk] { return intervalOk; };
  return c;
}

// Sets the text in one step rather than by key events; the assertions right after each call show
// that the preview has already followed it.
void Type(QLineEdit* edit, const char* utf8) {
  edit->setText(QString::fromUtf8(utf8));
}

// Closes the next information box and keeps its text.
void CloseNextBox(std::string& text) {
  // A zero-delay shot runs once the event loop turns, which is after the box has gone modal inside
  // the OK click. If no message box is active by then, text is left unchanged. The capture by
  // reference needs the caller's string to outlive the Execute call.
  QTimer::singleShot(0, [&text] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text = box->text().toStdString();
      box->accept();
    }
  });
}

// Freeing the kept compose windows after each test keeps state such as CityPutTag or a checked
// chkMobile from leaking into the next test.
class ComposeWindows : public ::testing::Test {
 protected:
  ~ComposeWindows() override { FreeComposeWindows(); }
};

TEST_F(ComposeWindows, FreightOfferFromPicksAndFields) {
  TComposed result;
  // WhileModal queues the callback to run on the window once the following Execute makes it modal;
  // the callback drives the window and ends it.
  WhileModal<TfrmNewMsgFreight>([](TfrmNewMsgFreight& f) {
    EXPECT_EQ(f.windowTitle(), QString("发布货源 - ") + kApplicationTitle);
    EXPECT_EQ(f.btnCityFrom->text(), "广州");
    EXPECT_EQ(f.CityFromTag, kGuangzhou);
    EXPECT_EQ(f.btnCityTo->text(), "湖南长沙") << "the home city, in another province";
    EXPECT_EQ(f.CityToTag, kChangsha);
    EXPECT_EQ(f.chkTel1->text(), "020-8888");
    EXPECT_FALSE(f.chkTel1->isEnabled());
    EXPECT_EQ(f.chkTel2->text(), "电话2");
    EXPECT_FALSE(f.chkTel2->isEnabled());
    EXPECT_EQ(f.chkCompany->text(), "测试物流");
    // Before any pick, the preview has no goods, weight or vehicle: just "有货, 求车".
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙 有货, 求车");

    // The picker callback is queued first, then ClickTwin opens the picker; the tapped entry
    // becomes the button caption and enters the preview.
    WhileModal<TfrmTextSel>([](TfrmTextSel& s) { TapEntry(s, "钢材"); });
    ClickTwin(f, *f.Offer.btnFreight);
    WhileModal<TfrmTextSel>([](TfrmTextSel& s) { TapEntry(s, "平板车"); });
    ClickTwin(f, *f.Offer.btnVehicle);
    Type(f.Offer.txtNumber, "20");
    Type(f.Offer.edtLen, "9.6");
    Type(f.Offer.txtCount, "2");
    Type(f.Offer.edtExt, "急");
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙 有钢材20吨, 求9.6米平板车2辆, 急");
    // Index 5 of the unit box turns 吨 into 公斤, and the preview follows the combo change as it
    // follows typed fields.
    f.Offer.cboUnit->setCurrentIndex(5);
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙 有钢材20公斤, 求9.6米平板车2辆, 急");
    // With mobile checked, Tel joins Tel1 and Mobile with "; ", as checked below.
    f.chkMobile->setChecked(true);
    ClickTwin(f, *f.btnOK);
  });
  // Execute returns true only on an accepted OK; FreightText is the preview text in GBK.
  ASSERT_TRUE(TfrmNewMsgFreight::Execute(kGuangzhou, Context(), result));
  EXPECT_EQ(result.FreightText, Utf8ToGbk("广州->湖南长沙 有钢材20公斤, 求9.6米平板车2辆, 急"));
  EXPECT_TRUE(result.VehicleText.empty());
  EXPECT_EQ(result.FromCity, kGuangzhou);
  EXPECT_EQ(result.ToCity, kChangsha);
  EXPECT_EQ(result.Tel, "020-8888; 13900000001");

  // Kept for the run: the publishing city survives, the offer is reset.
  TfrmNewMsgFreight::Window()->CityPutTag = kShenzhen;
  // The second Execute reuses the kept window: the CityPutTag set from outside and the mobile
  // checkbox survive, while the goods button is back to "货".
  WhileModal<TfrmNewMsgFreight>([](TfrmNewMsgFreight& f) {
    EXPECT_EQ(f.CityPutTag, kShenzhen);
    EXPECT_TRUE(f.chkMobile->isChecked());
    EXPECT_EQ(f.Offer.btnFreight->text(), "货");
    // Home equals the board: no destination; the extra information is kept.
    EXPECT_EQ(f.lblContent->text(), "深圳有货, 求车, 急");
    EXPECT_EQ(f.btnCityTo->text(), "到达城市");
  });
  // The callback never presses OK, so the window is not accepted and Execute reports false.
  EXPECT_FALSE(TfrmNewMsgFreight::Execute(kShenzhen, Context(kShenzhen), result));
}

TEST_F(ComposeWindows, OkInsideTheIntervalKeepsTheWindowOpen) {
  TComposed result;
  std::string shown;
  WhileModal<TfrmNewMsgVehicle>([&shown](TfrmNewMsgVehicle& f) {
    // The spaces around 9.6 pass through unchanged into the preview ("有 9.6 米车").
    Type(f.Offer.edtLen, " 9.6 ");
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙方向 有 9.6 米车, 求货");
    Type(f.Offer1.txtNumber, "30");  // the second group takes no part
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙方向 有 9.6 米车, 求货");
    CloseNextBox(shown);
    // The interval check returns false, so OK shows the interval box instead of accepting.
    ClickTwin(f, *f.btnOK);
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.Accepted);
    EXPECT_EQ(f.Offer.edtLen->text(), " 9.6 ") << "fields kept";
  });
  EXPECT_FALSE(TfrmNewMsgVehicle::Execute(kGuangzhou, Context(kChangsha, false), result));
  EXPECT_EQ(shown, "发布间隔时间未到，请过一会再发布");
}

TEST_F(ComposeWindows, TextOutsideGbkIsRefusedWithAClearText) {
  TComposed result;
  std::string shown;
  WhileModal<TfrmNewMsgVehicle>([&shown](TfrmNewMsgVehicle& f) {
    // The bytes after 急 form a character that the GBK text cannot hold; OK then shows a box
    // containing "无法发送" and keeps the window open.
    Type(f.Offer.edtExt, "急\xF0\x9F\x9A\x9A");
    CloseNextBox(shown);
    ClickTwin(f, *f.btnOK);
    EXPECT_TRUE(f.isVisible());
  });
  EXPECT_FALSE(TfrmNewMsgVehicle::Execute(kGuangzhou, Context(), result));
  EXPECT_NE(shown.find("无法发送"), std::string::npos) << shown;
}

TEST_F(ComposeWindows, TheBarWindowSendsTheOfferOfTheCheckedKind) {
  TComposed result;
  // Both offers live in one window as two panels chosen by radio buttons; vehicle is checked
  // first.
  WhileModal<TfrmNewMsgs>([](TfrmNewMsgs& f) {
    EXPECT_EQ(f.btnCityPut->text(), "广州");
    EXPECT_TRUE(f.rdoVehicle->isChecked());
    EXPECT_TRUE(f.pnlV->isVisible());
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙方向 有车, 求货");
    // Switching to freight hides pnlV and shows pnlF, and the preview is then built from OfferF.
    f.rdoFreight->click();
    EXPECT_FALSE(f.pnlV->isVisible());
    EXPECT_TRUE(f.pnlF->isVisible());
    Type(f.OfferF.txtNumber, "5");
    EXPECT_EQ(f.lblContent->text(), "广州->湖南长沙 有货5吨, 求车");
    // The city picker takes the province first, then the city; the pick sets the publish city
    // only.
    WhileModal<TfrmCitySel>([](TfrmCitySel& s) {
      TapEntry(s, "广东");
      TapEntry(s, "深圳");
    });
    ClickTwin(f, *f.btnCityPut);
    ClickTwin(f, *f.btnOK);
  });
  ASSERT_TRUE(TfrmNewMsgs::Execute(kGuangzhou, kGuangzhou, Context(), result));
  EXPECT_TRUE(result.VehicleText.empty());
  EXPECT_EQ(result.FreightText, Utf8ToGbk("广州->湖南长沙 有货5吨, 求车"));
  // PutCity is the picked city, while the text keeps Guangzhou as departure.
  EXPECT_EQ(result.PutCity, kShenzhen);
}

TEST_F(ComposeWindows, RenderForReview) {
  // These windows are built without Execute, so InitCommon is called by hand; setting button
  // captions directly bypasses the pickers, and ComposeText rebuilds the preview for the vehicle
  // and two-panel windows.
  TfrmNewMsgFreight freight;
  freight.InitCommon(kGuangzhou, Context());
  freight.Offer.btnFreight->setText("钢材");
  Type(freight.Offer.txtNumber, "20");
  Type(freight.Offer.edtLen, "9.6");
  freight.Offer.btnVehicle->setText("平板车");
  Type(freight.Offer.txtCount, "2");
  Type(freight.Offer.edtExt, "急");
  TfrmNewMsgVehicle vehicle;
  vehicle.InitCommon(kGuangzhou, Context());
  Type(vehicle.Offer.edtLen, "9.6");
  vehicle.Offer.btnVehicle->setText("平板车");
  vehicle.ComposeText();
  TfrmNewMsgs both;
  both.InitCommon(kGuangzhou, Context());
  both.ComposeText();
  const struct {
    TfrmNewMsg& form;
    const char* name;
  } windows[] = {{freight, "newmsg_freight"}, {vehicle, "newmsg_vehicle"}, {both, "newmsgs"}};
  for (const auto& w : windows) {
    w.form.SyncButtonCaptions();
    w.form.resize(480, 520);  // the work area of a 480 x 640 screen, about
    w.form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.form));
    EXPECT_FALSE(testsupport::SaveScreenshot(w.form, w.name).isEmpty());
    // The second shot is rendered at scale 2 under the "@2x" name.
    EXPECT_FALSE(testsupport::SaveScreenshot(w.form, QString(w.name) + "@2x", 2).isEmpty());
    // An empty list means no layout problem was reported for the handheld sizes.
    EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(w.form, w.name), std::vector<std::string>{});
    w.form.hide();
  }
}

}  // namespace
