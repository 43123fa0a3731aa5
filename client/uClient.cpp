// The client's run: the start-up sequence (app/uStartup.h) with the
// windows: the single instance brings the main window (else the login
// window) to the front, the login window, then the main window (the board).
// wmqpt's main is this run; the tour driver runs the same one and drives
// its windows.
//
// --size WxH (or --size=WxH) gives every window that size, centred on the
// screen, in place of the whole screen: a desktop then shows the handheld's
// layout as the device would. Under a Wayland compositor the windows take
// that size and the compositor places them (a client cannot); without it they
// ask to be maximised.
#include "client/uClient.h"

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "app/uStartup.h"
#include "board/ui/uMain.h"
#include "client/uDeadZone.h"
#include "client/uLoginForm.h"
#include "client/uMainCommands.h"
#include "forms/uBase.h"
#include "forms/uGlyphWarmer.h"
#include "platform/AppPaths.h"
#include "platform/QuitSignals.h"
#include "platform/WindowMemory.h"
#include "services/uReportThread.h"
#include "services/uUpgrade.h"
#include "services/ui/uTestNetForm.h"
#include "services/ui/uUpgradeForm.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/ZRSysUtils.h"

namespace {

const char kUsage[] =
    "Usage: wmqpt [--home DIR] [--deploy FILE] [--size WxH]\n"
    "  --home DIR     the folder of the settings (wmqpt.cfg) and the log (wmqpt.log); default: beside\n"
    "                 the program, or $XDG_CONFIG_HOME/wmqpt when that folder is not writable\n"
    "  --deploy FILE  the deployment settings; default: wmqpt.deploy beside the program\n"
    "  --size WxH     every window that size, centred (a handheld's layout on a desktop; under\n"
    "                 Wayland the compositor places the windows)\n"
    "  --help         this text\n";

// The value of --size WxH (or --size=WxH) among Args; invalid when absent.
// Raises Exception for a malformed value.
QSize WindowSizeArg(const std::vector<std::string>& args) {
  std::string value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size") {
      if (i + 1 >= args.size()) throw Exception("--size needs a value such as 480x640");
      value = args[i + 1];
    } else if (args[i].rfind("--size=", 0) == 0) {
      value = args[i].substr(7);
    }
  }
  if (value.empty()) return {};
  unsigned w = 0, h = 0;
  char x = 0, rest = 0;
  if (std::sscanf(value.c_str(), "%u%c%u%c", &w, &x, &h, &rest) != 3 || (x != 'x' && x != 'X') || w < 100 ||
      h < 100 || w > 10000 || h > 10000)
    throw Exception("--size must be WIDTHxHEIGHT, for example 480x640");
  return QSize(static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

int RunClient(int argc, char** argv, const TClientRun& run) {
  // --help needs no display and touches no file.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  PrepareDisplay();
  KeepWindowMemory();
  QApplication app(argc, argv);
  InitForms();
  if (run.Started) run.Started(app);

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
  QSize size;
  try {
    args = ParseStartupArgs(argc, argv);
    size = WindowSizeArg(args.Rest);
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt: %s\n%s", e.MessageUtf8().c_str(), kUsage);
    return 2;
  }
  if (size.isValid()) {
    QRect area(QPoint(0, 0), size);
    if (QScreen* screen = QGuiApplication::primaryScreen())
      area.moveCenter(screen->availableGeometry().center());
    SetFormArea(area);
  }

  // The kept boards of the account; they outlive the main window.
  std::unique_ptr<TDeadZone> deadZone;
  std::unique_ptr<TDmBoardSession> session;
  std::unique_ptr<TfrmMain> mainWindow;
  std::unique_ptr<TMainCommands> commands;  // its hooks live in the main window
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
  hooks.BringToFront = [&app, &mainWindow](const std::string& token) {
    QMetaObject::invokeMethod(
        &app,
        [&mainWindow, token] {
          // The later start's token lets a Wayland compositor raise the
          // window; Qt's Wayland plugin takes it from the environment (and
          // removes it) when the window asks to be activated.
          if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
          if (mainWindow && mainWindow->isVisible()) {
            mainWindow->BringToFront();
          } else if (TfrmLogin* login = TfrmLogin::Window()) {
            login->BringToFront();
          }
        },
        Qt::QueuedConnection);
  };
  hooks.ShowLogin = [&deadZone](TdmMain& dm) {
    deadZone = std::make_unique<TDeadZone>(TDeadZone::FolderOf(dm));
    return ShowLoginDialog(dm, [&deadZone](TfrmLogin& login) {
      // 程序升级 and the weekly check. When the relay has taken over, the
      // login window closes and the program ends (settings saved).
      login.UseUpgradeWindow();
      // The kept boards: their password verifier, the offline view's offer.
      deadZone->Prepare(login);
      // While the person types, the glyphs of the board that the login will
      // show first (the account's kept board) are rendered ahead of it.
      new TGlyphWarmer(
          login, BoardRowFont(),
          [&deadZone, user = login.txtUsername] {
            return deadZone ? deadZone->FirstRowTexts(LoginUser(user->text().toStdString())) : QStringList();
          },
          &login);
    });
  };
  hooks.RunMainWindow = [&](TdmMain& dm) {
    session = std::make_unique<TDmBoardSession>(dm);
    const int32_t homeCity = dm.Session()->HomeCity;
    mainWindow = std::make_unique<TfrmMain>(dm.Channel(), *session, homeCity);
    commands = std::make_unique<TMainCommands>(*mainWindow, dm, *session);
    deadZone->JoinMainWindow(*mainWindow, homeCity);
    mainWindow->exec();
    return 0;
  };
  // The offline view: the same window on the kept board, with no report and
  // no connection (its board never connects; commands that would are off).
  hooks.RunOffline = [&](TdmMain& dm) {
    const TfrmLogin* login = TfrmLogin::Window();
    if (!login || !login->OfflineChosen || !deadZone) return 0;
    session = std::make_unique<TDmBoardSession>(dm);
    mainWindow = std::make_unique<TfrmMain>(dm.Channel(), *session, 0);
    commands = std::make_unique<TMainCommands>(*mainWindow, dm, *session);
    if (!deadZone->ShowOffline(*mainWindow)) return 0;
    mainWindow->exec();
    return 0;
  };
  hooks.FreeWindows = [] {
    TMainCommands::FreeWindows();
    TfrmUpgrade::FreeWindow();
    TfrmLogin::FreeWindow();
    WaitForChecknetWindows();
  };
  // The main window first: its refresh thread ends before the session goes.
  hooks.FreeMainWindow = [&] {
    mainWindow.reset();
    commands.reset();
    session.reset();
    deadZone.reset();
  };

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
