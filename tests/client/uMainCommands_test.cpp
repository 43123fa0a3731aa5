// The main window's commands reach their windows: against the local
// exchange in-process, a logged-in session and the real main window, the
// open command shows the selected offer with its number, the search command
// turns the board into the search's result, the publish commands open the
// compose window for the board's city, and the identity command opens its
// window.
#include "client/uMainCommands.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/uLogin.h"
#include "board/ui/uMain.h"
#include "board/ui/uSearch.h"
#include "board/ui/uView.h"
#include "publish/ui/uNewMsgFreight.h"
#include "publish/ui/uNewMsgVehicle.h"
#include "publish/ui/uNewMsgs.h"
#include "services/ui/uIdCheckForm.h"
#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"

using selectiontest::WhileModal;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kHome = 40333;  // the viewer's home city

class MainCommands : public ::testing::Test {
 protected:
  // The twelve freight offers are published before the data module logs in and the first list is
  // fetched, so the board starts with all twelve in the viewer's home city.
  MainCommands() : exchange_({"127.0.0.75"}) {
    exchange_.Publish(kHome, mcFreight, 12, 0);
    dm_ = exchange_.NewDataModule(dir_.Str());
    // The login must succeed before the board session and the main window read the session's home
    // city.
    EXPECT_EQ(LoginOnce(*dm_, U::kViewer, U::kViewerPassword).Kind, TLoginOutcome::lkOk);
    session_ = std::make_unique<TDmBoardSession>(*dm_);
    window_ = std::make_unique<TfrmMain>(dm_->Channel(), *session_, dm_->Session()->HomeCity);
    commands_ = std::make_unique<TMainCommands>(*window_, *dm_, *session_);
    window_->resize(480, 320);
    window_->show();
    // Without waiting for the board's thread, the count the tests read could come before the list
    // has arrived.
    window_->StartFirstList();
    window_->Board().AwaitStart();  // the board fetches on its thread
  }
  // The window goes before the commands built on it, which members alone would end the other way
  // round; then the windows the commands keep are freed.
  ~MainCommands() override {
    window_.reset();
    commands_.reset();
    TMainCommands::FreeWindows();
  }

  testsupport::TempDir dir_;
  testsupport::LocalExchange exchange_;
  std::unique_ptr<TdmMain> dm_;
  std::unique_ptr<TDmBoardSession> session_;
  std::unique_ptr<TfrmMain> window_;
  std::unique_ptr<TMainCommands> commands_;
};

TEST_F(MainCommands, OpenShowsTheSelectedOfferWithItsNumber) {
  TBoard& board = window_->Board();
  ASSERT_EQ(board.Count(), 12);
  window_->View().SetCursor(window_->View().TopIndex(), 2);  // "offer 9"
  bool shown = false;
  // The check is set before the call, since opening the selection shows a modal window and returns
  // only once it is closed.
  WhileModal<TfrmView>([&](TfrmView& view) {
    shown = true;
    EXPECT_EQ(view.txtContent->toPlainText().toStdString(), "offer 9");
    EXPECT_NE(view.txtTel->toPlainText().toStdString().find("13800000000"), std::string::npos);
    testsupport::SaveScreenshot(view, "main_commands_view");
    EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(view, "main_commands_view"), std::vector<std::string>{});
  });
  window_->OpenSelected();
  // Without this, a window that never opened would pass silently.
  EXPECT_TRUE(shown);
}

TEST_F(MainCommands, SearchTurnsTheBoardIntoTheResultAndAnEmptySearchListsTheCity) {
  WhileModal<TfrmSearch>([](TfrmSearch& form) {
    EXPECT_EQ(form.CityTag, kHome) << "the board's city";
    // Among the twelve offers, the key "offer 1" also matches offer 10 and offer 11, which gives
    // the total of 3 below.
    form.AddKey(true, "offer 1");
    form.Confirm();
  });
  window_->mnuSearch->trigger();
  TBoard& board = window_->Board();
  // The search fetches again on the board's thread, so the board is awaited before its mode and
  // total are read.
  board.AwaitStart();
  EXPECT_TRUE(board.SearchMode());
  EXPECT_EQ(board.Total(), 3) << "offer 1, offer 10, offer 11";
  const TBoardView& view = window_->View();
  EXPECT_NE(view.Prompt().find("找到3"), std::string::npos) << view.Prompt();

  WhileModal<TfrmSearch>([](TfrmSearch& form) {
    // With no keys, the search leaves search mode and the board lists the whole city again, all 12
    // offers.
    form.ClearKeys(true);
    form.Confirm();
  });
  window_->mnuSearch->trigger();
  board.AwaitStart();
  EXPECT_FALSE(board.SearchMode());
  EXPECT_EQ(board.Total(), 12);
}

TEST_F(MainCommands, PublishCommandsOpenTheirComposeWindowAndTheIdentityCommandItsWindow) {
  bool freight = false, vehicle = false, either = false, identity = false;
  // Each hook is set before the command that opens its modal window, and the flag proves that
  // window opened.
  WhileModal<TfrmNewMsgFreight>([&](TfrmNewMsgFreight&) { freight = true; });
  window_->mnuNewFreight->trigger();
  WhileModal<TfrmNewMsgVehicle>([&](TfrmNewMsgVehicle&) { vehicle = true; });
  window_->mnuNewVehicle->trigger();
  WhileModal<TfrmNewMsgs>([&](TfrmNewMsgs&) { either = true; });
  window_->btnNewMsgs->click();
  WhileModal<TfrmIdCheck>([&](TfrmIdCheck& form) {
    identity = true;
    EXPECT_TRUE(form.txtId->isVisible());
  });
  window_->btnCheckId->click();
  EXPECT_TRUE(freight);
  EXPECT_TRUE(vehicle);
  EXPECT_TRUE(either);
  EXPECT_TRUE(identity);
}

}  // namespace
