// wmqpt: the freight exchange client. The start-up sequence (app/uStartup.h)
// with the windows: the single instance brings the main window (else the
// login window) to the front, the login window, then the main window.
#include <QApplication>
#include <QMetaObject>
#include <cstdio>
#include <memory>

#include "app/uStartup.h"
#include "app/ui/uLoginForm.h"
#include "app/ui/uMainPlaceholder.h"
#include "forms/uBase.h"
#include "zrbase/ZRSysUtils.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InitForms();

  TStartupArgs args;
  try {
    args = ParseStartupArgs(argc, argv);
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt: %s\nUsage: wmqpt [--home DIR] [--deploy FILE]\n", e.MessageUtf8().c_str());
    return 2;
  }

  std::unique_ptr<TfrmMainPlaceholder> mainWindow;
  TStartup::THooks hooks;
  // Runs on the single-instance listener: the work goes to the GUI thread.
  hooks.BringToFront = [&app, &mainWindow] {
    QMetaObject::invokeMethod(
        &app,
        [&mainWindow] {
          if (mainWindow && mainWindow->isVisible()) {
            mainWindow->BringToFront();
          } else if (TfrmLogin* login = LoginWindow()) {
            login->BringToFront();
          }
        },
        Qt::QueuedConnection);
  };
  hooks.ShowLogin = [](TdmMain& dm) { return ShowLoginDialog(dm); };
  hooks.RunMainWindow = [&mainWindow](TdmMain&) {
    mainWindow = std::make_unique<TfrmMainPlaceholder>();
    mainWindow->exec();
    return 0;
  };
  hooks.FreeWindows = [] { FreeLoginWindow(); };
  hooks.FreeMainWindow = [&mainWindow] { mainWindow.reset(); };

  try {
    TStartup startup(DataModuleOptions(args), std::move(hooks));
    return startup.Run();
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt: %s\n", e.MessageUtf8().c_str());
    return 1;
  }
}
