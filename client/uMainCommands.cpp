/*
 * Fills the main window's hooks with the commands that open the other windows. The constructor
 * builds one message view over the window's board and one publisher for the session. Each hook is
 * a lambda that captures this object, the window or the data module. The search and publish hooks
 * build their target from the window's board at the time of the call.
 */
#include "client/uMainCommands.h"

#include <QDialog>

#include "app/uDM.h"
#include "board/ui/uMain.h"
#include "board/ui/uSearch.h"
#include "board/ui/uView.h"
#include "client/uLoginForm.h"
#include "forms/uBase.h"
#include "publish/ui/uNewMsg.h"
#include "services/ui/uIdCheckForm.h"
#include "services/ui/uUpgradeForm.h"
#include "zrbase/ZRFVI.h"

TMainCommands::TMainCommands(TfrmMain& window, TdmMain& dm, TBoardSession& session)
    : window_(window),
      dm_(dm),
      session_(session),
      view_(std::make_unique<TMsgView>(dm.Channel(), window.View(), window.Board(), dm.Config(),
                                       dm.Deploy().SharedTexts, [&window] { return window.LoginDialog(); })),
      publisher_(std::make_unique<TPublisher>(dm.Channel(), dm.Config(), dm.LastPublishTick)) {
  // Re-login reuses the one login window through ShowLoginDialog, which marks each later showing
  // as re-login.
  window.OnLoginDialog = [&dm] { return ShowLoginDialog(dm); };

  // The hook's number argument is ignored; the view opens whatever is selected now.
  window.OnView = [this](int32_t) { OpenSelectedView(*view_, &window_); };

  window.OnSearch = [this] {
    TBoard& board = window_.Board();
    TSearchTarget target;
    target.StartList = [&board](int32_t city, int32_t category) { board.StartList(city, category); };
    target.StartSearch = [&board](const TSearchQuery& query) { board.StartSearch(query); };
    SearchCommand(board.BoardCity(), dm_.Session()->HomeCity, target);
    window_.BringToFront();
  };

  window.OnPublish = [this](int tag) {
    TBoard& board = window_.Board();
    TPublishTarget target;
    target.Window = &window_;
    // A board with city 0 publishes to the session's home city instead.
    target.BoardCity = board.BoardCity() != 0 ? board.BoardCity() : dm_.Session()->HomeCity;
    target.PauseRefresh = [&board] { board.PauseRefresh(); };
    target.ResumeRefresh = [&board] { board.ResumeRefresh(); };
    target.LoginDialog = [this] { return window_.LoginDialog(); };
    target.Publisher = publisher_.get();
    PublishCommand(tag, dm_, dm_.Channel(), target);
  };

  window.OnCheckId = [this] {
    TfrmIdCheck::Execute(dm_);
    window_.BringToFront();
  };

  // When the relay has taken over, the main window closes and the program
  // ends (settings saved).
  window.OnUpgrade = [this] {
    // Any end of the upgrade window other than Restart leaves the main window open.
    if (TfrmUpgrade::Execute(dm_) == TUpgradeEnd::Restart) window_.done(QDialog::Rejected);
  };

  window.OnAbout = [this] {
    window_.InfoBox(AboutText(TZRFileVerInfo(dm_.ExePath()), dm_.Config().Username(), dm_.Deploy().DiagUsers,
                              session_.ServerAddress()));
  };
}

TMainCommands::~TMainCommands() = default;

void TMainCommands::FreeWindows() {
  FreeComposeWindows();
  TfrmSearch::FreeWindow();
  TfrmIdCheck::FreeWindow();
}
