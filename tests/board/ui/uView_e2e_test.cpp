// Opening offers end to end: the local exchange in-process, a logged-in
// session, the board's newest page, the message view over the real session
// channel, and the call window talking to wmqpt-dialer --simulate. The
// number arrives, is called and the dialer's states show; the daily
// allowance runs out and the placeholder text takes the number's place.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/ui/uView.h"
#include "services/ui/uCallForm.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"

namespace {

// The board as the main window holds it: the newest page of a city's list.
class PageBoard : public TSelectedSlot, public TBoardPause {
 public:
  std::vector<TMyMsgItem> items;
  int32_t sel = 0, total = 0, city = 0;
  int Pauses = 0, Resumes = 0;
  TMyMsgItem* Selected() override { return &items.at(static_cast<size_t>(sel)); }
  TSlotPlace Place() const override { return {total - sel, city, bcAll}; }
  void Reload(int64_t) override {}
  void PauseRefresh() override { ++Pauses; }
  void ResumeRefresh() override { ++Resumes; }
};

class ViewE2E : public ::testing::Test {
 protected:
  ViewE2E() : exchange_({"127.0.0.73"}) {
    exchange_.Publish(40000, mcFreight, 3, 0);
    dm_ = exchange_.NewDataModule(dir_.Str());
    channel_ = std::make_unique<TClientChannel>(*dm_);
  }

  void LoadBoard() {
    TBoardExchange list(dm_->Channel());
    const TBoardPage page = list.FetchNew(40000, bcAll, 0, 0);
    board_.items = page.Items;
    board_.total = page.Total;
    board_.city = 40000;
  }

  testsupport::TempDir dir_;
  testsupport::LocalExchange exchange_;
  std::unique_ptr<TdmMain> dm_;
  std::unique_ptr<TClientChannel> channel_;
  PageBoard board_;
};

TEST_F(ViewE2E, OpenAnOfferAndCallThePublisher) {
  ASSERT_EQ(LoginOnce(*dm_, "limit2", "pw-limit2").Kind, TLoginOutcome::lkOk);
  LoadBoard();
  ASSERT_EQ(board_.items.size(), 3u);
  EXPECT_EQ(board_.items[0].Tel(), "$1");
  testsupport::ChildProcess dialer(WMQPT_DIALER,
                                   {"--simulate", "1,2,3,4", "--delay", "30", "--socket", dir_.File("KPH")});
  std::string ready;
  ASSERT_TRUE(dialer.ReadLine(ready));

  TMsgView logic(*channel_, board_, board_, dm_->Config(), dm_->Deploy().SharedTexts);
  const auto slot = logic.OpenSelected();
  ASSERT_TRUE(slot);
  EXPECT_EQ(board_.items[0].Tel(), "13800000000");  // the row shows the number now
  TfrmView view(logic, *slot);
  std::unique_ptr<TfrmCall> call;
  view.OnCall = [&](const std::string& area, const std::string& tel) {
    call = std::make_unique<TfrmCall>(dm_->Config(), area, tel, dir_.File("KPH"));
    call->show();
  };
  view.show();
  EXPECT_EQ(view.txtTel->toPlainText(), "13800000000");
  EXPECT_TRUE(view.TwinOf(*view.btnCallUser)->isVisible());
  view.TwinOf(*view.btnCallUser)->OnClick();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->txtPre->text(), "0349");  // the offer's city 朔州
  ASSERT_EQ(call->lstPhone->count(), 1);
  call->Dial();
  EXPECT_TRUE(QTest::qWaitFor([&] { return call->lbStatus->text() == "通话结束"; }));
  EXPECT_TRUE(dialer.WaitForLine("dial 13800000000"));
  EXPECT_EQ(board_.Pauses, board_.Resumes);
}

TEST_F(ViewE2E, AllowanceRunsOutAndThePlaceholderAppears) {
  ASSERT_EQ(LoginOnce(*dm_, "limit2", "pw-limit2").Kind, TLoginOutcome::lkOk);
  LoadBoard();
  TMsgView logic(*channel_, board_, board_, dm_->Config(), dm_->Deploy().SharedTexts);
  for (int32_t sel : {0, 1}) {
    board_.sel = sel;
    EXPECT_EQ(logic.OpenSelected()->Tel(), "13800000000") << sel;
  }
  // The third offer of the day: the server answers the placeholder "$3"
  // when asked, and the reloaded board carries it on the row.
  board_.sel = 2;
  EXPECT_EQ(logic.OpenSelected()->Tel(), "$3");
  LoadBoard();
  EXPECT_EQ(board_.items[2].Tel(), "$3");
  board_.sel = 2;
  const auto slot = logic.OpenSelected();
  TfrmView view(logic, *slot);
  view.show();
  EXPECT_EQ(view.txtTel->toPlainText(), "双击查看次数已超过限制值");
  testsupport::SaveScreenshot(view, "TfrmView_allowance", 1);
  EXPECT_EQ(dm_->Config().Value().ViewHit, 1);
}

}  // namespace
