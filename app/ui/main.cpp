// wmqpt: the freight exchange client. The start-up sequence (app/uStartup.h)
// with the windows: the single instance brings the main window (else the
// login window) to the front, the login window, then the main window.
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/uStartup.h"
#include "app/ui/uLoginForm.h"
#include "app/ui/uMainPlaceholder.h"
#include "forms/uBase.h"
#include "platform/AppPaths.h"
#include "platform/QuitSignals.h"
#include "services/uReportThread.h"
#include "services/uUpgrade.h"
#include "services/ui/uTestNetForm.h"
#include "services/ui/uUpgradeForm.h"
#include "zrbase/ZRSysUtils.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InitForms();

  // A termination signal leaves every event loop (the login window's or the
  // main window's), so the shutdown sequence still saves the settings.
  std::unique_ptr<QSocketNotifier> quitNotifier;
  if (int fd = QuitSignalDescriptor(); fd >= 0) {
    quitNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, &app, [fd, &app] {
      unsigned char buf[16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      app.exit(0);
    });
  }

  TStartupArgs args;
  try {
    args = ParseStartupArgs(argc, argv);
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt: %s\nUsage: wmqpt [--home DIR] [--deploy FILE]\n", e.MessageUtf8().c_str());
    return 2;
  }

  std::unique_ptr<TfrmMainPlaceholder> mainWindow;
  std::unique_ptr<TReportThread> report;
  TStartup::THooks hooks;
  // The replacement relay's steps run before everything else.
  hooks.RunUpdaterStep = [argc, argv] {
    return RunUpdaterStep(std::vector<std::string>(argv, argv + argc), ExecutablePath());
  };
  // The usage report from the login to the end of the main window; the
  // screen's format comes from here (the thread is plain C++).
  hooks.StartReport = [&report](TdmMain& dm) {
    TReportThread::TOptions options;
    if (QScreen* screen = QGuiApplication::primaryScreen())
      options.Screen = {screen->size().width(), screen->size().height(), screen->depth()};
    report = std::make_unique<TReportThread>(dm, options);
  };
  hooks.FreeReport = [&report] { report.reset(); };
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
  hooks.ShowLogin = [](TdmMain& dm) {
    return ShowLoginDialog(dm, [&dm](TfrmLogin& login) {
      // 程序升级 and the weekly check. When the relay has taken over, the
      // login window closes and the program ends (settings saved).
      login.OnUpgrade = [&dm, &login] {
        if (TfrmUpgrade::Execute(dm) == TUpgradeEnd::Restart) login.done(QDialog::Rejected);
      };
    });
  };
  hooks.RunMainWindow = [&mainWindow](TdmMain&) {
    mainWindow = std::make_unique<TfrmMainPlaceholder>();
    mainWindow->exec();
    return 0;
  };
  hooks.FreeWindows = [] {
    FreeUpgradeWindow();
    FreeLoginWindow();
    WaitForChecknetWindows();
  };
  hooks.FreeMainWindow = [&mainWindow] { mainWindow.reset(); };

  try {
    // WMQPT_INSTANCE_NAME gives a test run a single-instance name of its own.
    const char* instance = std::getenv("WMQPT_INSTANCE_NAME");
    TStartup startup(DataModuleOptions(args), std::move(hooks),
                     instance && *instance ? instance : TSingleInstance::kDefaultName);
    return startup.Run();
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt: %s\n", e.MessageUtf8().c_str());
    return 1;
  }
}
