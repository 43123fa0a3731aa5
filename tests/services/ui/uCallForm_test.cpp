// The call window against wmqpt-dialer --simulate: the list and the area
// code it opens with, the local-number check, the composed number the
// dialer gets, auto-next on states 0 and 255 only when not on the last row,
// no dialer, a number too long, a dialer that goes away mid-call; with
// renderings.
#include "services/ui/uCallForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "app/uDM.h"
#include "services/uCall.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ChildProcess;

QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QStringList Rows(const TfrmCall& form) {
  QStringList rows;
  for (int i = 0; i < form.lstPhone->count(); ++i) rows << form.lstPhone->item(i)->text();
  return rows;
}

class CallForm : public ::testing::Test {
 protected:
  // A dialer reporting States, one every 20 ms.
  void StartDialer(const std::string& states) {
    dialer_ = std::make_unique<ChildProcess>(
        WMQPT_DIALER, std::vector<std::string>{"--simulate", states, "--delay", "20", "--socket", Socket()});
    std::string ready;
    ASSERT_TRUE(dialer_->ReadLine(ready));
  }
  std::unique_ptr<TfrmCall> Open(const std::string& area, const std::string& tel) {
    auto form = std::make_unique<TfrmCall>(config_, area, tel, Socket());
    form->show();
    return form;
  }
  std::string Socket() const { return dir_.File("KPH"); }
  // Waits for a line of the dialer's log while the window gets its reports.
  bool DialerSaid(const std::string& wanted) {
    return QTest::qWaitFor([&] {
      std::string line;
      while (dialer_->ReadLine(line, 5))
        if (line == wanted) return true;
      return false;
    });
  }

  testsupport::TempDir dir_;
  TConfig config_;
  std::unique_ptr<ChildProcess> dialer_;
};

TEST_F(CallForm, OpensWithMobileFirstAndTheFirstNumbersAreaCode) {
  auto form = Open("0571", "电话：0755-12345678 13912345678 手机13912345678");
  EXPECT_EQ(Rows(*form), (QStringList{"13912345678", "0755-12345678"}));
  EXPECT_EQ(form->lstPhone->currentRow(), 0);
  EXPECT_EQ(form->txtPre->text(), "0755");
  EXPECT_FALSE(form->chkPre->isChecked());
  EXPECT_TRUE(form->lbStatus->text().isEmpty());
  EXPECT_EQ(form->windowTitle(), "拔打电话 - " + ApplicationTitle());
  testsupport::SaveScreenshot(*form, "TfrmCall", 1);
  testsupport::SaveScreenshot(*form, "TfrmCall@2x", 2);
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*form, "TfrmCall"), std::vector<std::string>{});
}

TEST_F(CallForm, LocalNumberTakesTheAreaCodeAndIpPrefixGoesFirst) {
  StartDialer("2");
  auto form = Open("0571", "82345678");
  form->lstPhone->setCurrentRow(0);
  QTest::mouseClick(form->lstPhone->viewport(), Qt::LeftButton, {},
                    form->lstPhone->visualItemRect(form->lstPhone->item(0)).center());
  EXPECT_TRUE(form->chkPre->isChecked());
  form->Dial();
  EXPECT_EQ(form->lbStatus->text(), "正在拨打057182345678");
  EXPECT_TRUE(dialer_->WaitForLine("dial 057182345678"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->lbStatus->text() == "已拨通"; }));

  // The IP prefix of the settings in front of the area code.
  config_.Update([&](TSettings& s) {
    s.UseIpPhone = true;
    s.IpPhonePre = "17951";
  });
  auto ip = Open("0755", "12345678");
  QTest::mouseClick(ip->lstPhone->viewport(), Qt::LeftButton, {},
                    ip->lstPhone->visualItemRect(ip->lstPhone->item(0)).center());
  EXPECT_FALSE(ip->chkPre->isChecked());  // a local number beginning with 1
  ip->chkPre->setChecked(true);
  ip->mnuOK->trigger();
  EXPECT_TRUE(dialer_->WaitForLine("dial 17951075512345678"));
}

TEST_F(CallForm, NotConnectedMovesOnUntilTheLastRow) {
  StartDialer("0");
  auto form = Open("", "0755-12345678 13912345678 0755-88888888");
  form->Dial();
  EXPECT_TRUE(DialerSaid("dial 13912345678"));
  EXPECT_TRUE(DialerSaid("dial 075512345678"));
  EXPECT_TRUE(DialerSaid("dial 075588888888"));
  EXPECT_TRUE(DialerSaid("state 0"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->lbStatus->text() == "未拨通"; }));
  EXPECT_EQ(form->lstPhone->currentRow(), 2);
  testsupport::SaveScreenshot(*form, "TfrmCall_not_connected", 1);
  // On the last row a report 0 only shows its text: no fourth dial.
  QTest::qWait(300);
  std::string line;
  EXPECT_FALSE(dialer_->ReadLine(line, 100)) << line;
}

TEST_F(CallForm, BadNumberReportMovesOnOtherCodesChangeNothing) {
  auto form = Open("", "13912345678 0755-12345678");
  form->DialerState(7);
  EXPECT_TRUE(form->lbStatus->text().isEmpty());
  form->DialerState(255);  // no dialer here: the next row is dialled and fails
  EXPECT_EQ(form->lstPhone->currentRow(), 1);
  EXPECT_EQ(form->lbStatus->text(), Q(kNoDialerText));
  form->DialerState(3);
  EXPECT_EQ(form->lbStatus->text(), "对方接听");
  form->DialerState(0);  // last row
  EXPECT_EQ(form->lbStatus->text(), "未拨通");
  EXPECT_EQ(form->lstPhone->currentRow(), 1);
}

TEST_F(CallForm, FailuresAreShownNotHidden) {
  // No dialer at all.
  auto none = Open("", "13912345678");
  none->Dial();
  EXPECT_EQ(none->lbStatus->text(), Q(kNoDialerText));

  // A composed number longer than the dialer takes is refused, not cut.
  StartDialer("1,2,3,4");
  config_.Update([&](TSettings& s) {
    s.UseIpPhone = true;
    s.IpPhonePre = "1795117951179511795117951";
  });
  auto tooLong = Open("0755", "12345678");
  tooLong->chkPre->setChecked(true);
  tooLong->Dial();
  EXPECT_EQ(tooLong->lbStatus->text(), Q(kNumberTooLongText));

  // The dialer going away mid-call.
  config_.Update([&](TSettings& s) { s.UseIpPhone = false; });
  dialer_ = std::make_unique<ChildProcess>(
      WMQPT_DIALER,
      std::vector<std::string>{"--simulate", "1,2,3,4", "--delay", "300", "--socket", Socket()});
  std::string ready;
  ASSERT_TRUE(dialer_->ReadLine(ready));
  auto call = Open("", "13912345678");
  call->Dial();
  ASSERT_TRUE(QTest::qWaitFor([&] { return call->lbStatus->text() == "正在拨号"; }));
  dialer_->Stop();
  EXPECT_TRUE(QTest::qWaitFor([&] { return call->lbStatus->text() == Q(kDialerGoneText); }));
}

TEST_F(CallForm, EmptyListDialsNothingAndClosingKeepsTheIpSettings) {
  StartDialer("1");
  auto form = Open("0571", "请来电：８２３４５６７８");
  EXPECT_EQ(form->lstPhone->count(), 0);
  form->Dial();
  EXPECT_TRUE(form->lbStatus->text().isEmpty());
  std::string line;
  EXPECT_FALSE(dialer_->ReadLine(line, 200));

  form->chkIP->setChecked(true);
  form->txtIP->setText("  12593 ");
  form->mnuCancel->trigger();
  EXPECT_TRUE(config_.Value().UseIpPhone);
  EXPECT_EQ(config_.Value().IpPhonePre, "12593");
}

TEST_F(CallForm, CancelTellsTheDialer) {
  StartDialer("1,2,3,4");
  auto form = Open("", "13912345678");
  form->Dial();
  EXPECT_TRUE(dialer_->WaitForLine("dial 13912345678"));
  form->btncancel->click();
  EXPECT_TRUE(dialer_->WaitForLine("cancel"));
  EXPECT_EQ(form->result(), QDialog::Rejected);
}

}  // namespace
