// The main window's commands joined to the windows that carry them out: the
// message view and its calls, the search window, the compose windows, the
// identity check, the upgrade window, the About box and the login window in
// re-login mode. The main window only knows its hooks (board/ui/uMain.h); this
// is the one place that fills them.
//
// Everything here runs on the GUI thread.
#pragma once

#include <memory>

#include "board/uViewLogic.h"

class TdmMain;
class TfrmMain;
class TBoardSession;
class TPublisher;

class TMainCommands {
 public:
  // Window, Dm and Session must outlive the object; destroy it after the
  // window (the hooks it set capture it).
  TMainCommands(TfrmMain& window, TdmMain& dm, TBoardSession& session);
  ~TMainCommands();
  TMainCommands(const TMainCommands&) = delete;
  TMainCommands& operator=(const TMainCommands&) = delete;

  // The view's logic over the main window's board (the view window and
  // the tour use it).
  TMsgView& View() { return *view_; }

  // Destroys the windows the commands keep for the run (at the end of the
  // program, after the main window closed).
  static void FreeWindows();

 private:
  TfrmMain& window_;
  TdmMain& dm_;
  TBoardSession& session_;
  std::unique_ptr<TMsgView> view_;  // over the window's selection and board
  // One for the session: it remembers offers whose answer was lost.
  std::unique_ptr<TPublisher> publisher_;
};
