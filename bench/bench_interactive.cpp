// bench_interactive: the client's interactive paths, each timed from the
// person's input to the painted result: the client's own run (the same as
// wmqpt) with the tour's person on a thread of its own, against a local
// exchange. scripts/bench interactive runs it with and without a CPU cap and
// prints the table; run alone it prints one line per measurement:
//
//   path NAME MILLISECONDS
//   idle_cpu_s_per_hour SECONDS
//
//   bench_interactive [--repeat N] [--idle-seconds S] [--warm-up | --start-only | --past-first-day] [client
//   options]
//
// --warm-up logs in once, answers what a first login of the day shows (the
// weekly upgrade offer, the disclaimer) and ends: the measured runs then
// meet the login a daily user meets; --past-first-day then dates the
// installation's first run a day back in the settings and ends (the first
// day shows the disclaimer at every login). The start is timed from the moment in
// WMQPT_BENCH_T0_NS (CLOCK_REALTIME, set by the caller just before it
// starts the program) to the login window's first paint.
//
// A result counts as painted when a paint event has been handled and the
// result's check holds right after it: the check runs on the GUI thread
// after each paint, so the person's thread never polls while a path runs.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/uDM.h"
#include "board/ui/uMain.h"
#include "client/uClient.h"
#include "services/ui/uIdCheckForm.h"
#include "tour/TourSteps.h"

using namespace tour_look;
using Clock = std::chrono::steady_clock;

namespace {

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Watches the paints of every window: once armed with a check, the first
// paint after which the check holds ends the wait with its time.
class TPaintWatch : public QObject {
 public:
  // GUI thread.
  std::future<Clock::time_point> Arm(std::function<bool()> check) {
    check_ = std::move(check);
    done_ = std::promise<Clock::time_point>();
    armed_ = true;
    return done_.get_future();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (armed_ && event->type() == QEvent::Paint && !checkPending_) {
      // After the paint and the flush that follows it in the same turn.
      checkPending_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            checkPending_ = false;
            if (armed_ && check_()) {
              armed_ = false;
              done_.set_value(Clock::now());
            }
          },
          Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool()> check_;
  std::promise<Clock::time_point> done_;
  bool armed_ = false;
  bool checkPending_ = false;
};

struct TOptions {
  int Repeat = 3;
  int IdleSeconds = 30;
  bool WarmUp = false;
  bool StartOnly = false;  // the start alone: the process ends at the login window's first paint
};

class TBenchPerson {
 public:
  TBenchPerson(TTourDriver& t, TPaintWatch& watch, const TOptions& options)
      : t_(t), watch_(watch), options_(options) {}

  // Times Act (the input, posted) to the first paint after which Check
  // holds, and prints the line of path Name.
  void Time(const char* name, const std::function<void()>& act, std::function<bool()> check) {
    std::future<Clock::time_point> done = t_.Gui([&] { return watch_.Arm(check); });
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    act();
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      t_.Fail(QString("waited 30 s for the painted result of ") + name);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    Report(name, MsBetween(start, done.get()));
    // The whole process's CPU over the path (a little past its paint): at a
    // cap of a tenth of a core, a path that needs more than the 10 ms left
    // in a period waits for the next one, so this predicts the capped time.
    std::printf("path_cpu %s %.3f\n", name, cpu * 1000);
    std::fflush(stdout);
  }

  static void Report(const char* name, double ms) {
    std::printf("path %s %.3f\n", name, ms);
    std::fflush(stdout);
  }

  void Run() {
    t_.WaitWindow(Dialog("登陆"), {"登录"});
    Login();
    if (options_.WarmUp) {
      Quit();
      return;
    }
    for (int i = 0; i < options_.Repeat; ++i) {
      Offer();
      OlderPage();
      Search();
      Publish();
      IdentityCheck();
    }
    Idle();
    Quit();
  }

 private:
  static bool HomeBoardShown() {
    return BoardPageShown() && Prompt().startsWith(QString::fromUtf8(kHomeCityName)) && Prompt().contains("总数");
  }
  void BackToTheBoard() {
    t_.WaitUntil("the board again", [] { return MainWindow() && TTourDriver::TopWindow() == MainWindow(); });
  }

  void Login() {
    t_.Gui([] {
      QWidget* top = TTourDriver::TopWindow();
      top->findChild<QLineEdit*>("txtUsername")->setText(kUser);
      top->findChild<QLineEdit*>("txtPassword")->setText(kPassword);
      return 0;
    });
    if (options_.WarmUp) {
      // What the first login of a day may show comes before the board.
      t_.Tap("登录");
      const auto end = Clock::now() + std::chrono::seconds(60);
      bool declined = false;  // the upgrade window is left only once its offer is answered
      for (;;) {
        // What to answer, looked at on the GUI thread, tapped from here.
        const QString answer = t_.Gui([declined] {
          if (HomeBoardShown()) return QString("-");
          if (ShownTexts().contains("服务器上有一个新版本，现在要升级吗？")) return QString("否");
          if (declined && TopIs(Dialog("程序升级"))) return QString("返回");
          if (TopIs(Dialog("免责声明"))) return QString("关闭");
          return QString();
        });
        if (answer == "-") break;
        if (!answer.isEmpty()) t_.Tap(answer);
        declined = declined || answer == "否";
        if (Clock::now() > end) t_.Fail("the board did not come after the first login");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return;
    }
    // A person takes a second or more to type a password; what the window
    // does meanwhile (the warm-up of the board's glyphs) is not the login's.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Time("login_to_board", [this] { t_.Tap("登录"); }, HomeBoardShown);
  }

  void Offer() {
    const QPoint row = t_.Gui([] { return OfferRow(); });
    if (row.x() < 0) t_.Fail("the page shows no open freight offer of another user");
    Time("tap_to_telephone", [this, row] { t_.TapAt("pbxMsg", row); }, [] {
      if (!TopIs(Dialog("查看信息"))) return false;
      auto* tel = TTourDriver::TopWindow()->findChild<QPlainTextEdit*>("txtTel");
      return tel && tel->toPlainText().contains(QRegularExpression("[0-9]{7}"));
    });
    t_.Tap("取消");
    t_.WaitUntil("the board again", [] { return BoardPageShown(); });
  }

  void OlderPage() {
    const int32_t top = t_.Gui([] { return MainWindow()->View().TopIndex(); });
    Time(
        "older_page", [this] { t_.Tap("btnNext"); },
        [top] { return BoardPageShown() && MainWindow()->View().TopIndex() > top; });
  }

  void Search() {
    t_.Tap("搜索");
    t_.WaitWindow(Dialog("搜索"), {"自写"});
    const bool listed = t_.Gui([] {
      auto* list = TTourDriver::TopWindow()->findChild<QListWidget*>("lstAndKey");
      return list && !list->findItems("钢材", Qt::MatchExactly).isEmpty();
    });
    if (!listed) {
      t_.Tap("txtKey");
      t_.Type("钢材");
      t_.Tap("btnAndAddKey");
      t_.WaitUntil("the keyword in the list", [] {
        auto* list = TTourDriver::TopWindow()->findChild<QListWidget*>("lstAndKey");
        return list && !list->findItems("钢材", Qt::MatchExactly).isEmpty();
      });
    }
    Time("search_to_first_page", [this] { t_.Tap("btnOK"); },
         [] { return BoardPageShown() && Prompt().contains("找到"); });
    t_.Tap("返回");
    t_.WaitUntil("the home city's board again", HomeBoardShown);
  }

  void Publish() {
    ComposeFreight(t_);
    Time("publish_to_answer", [this] { t_.Tap("确定"); }, [] { return ShownTexts().contains("发布成功"); });
    t_.Tap("确定");
    BackToTheBoard();
  }

  void IdentityCheck() {
    t_.Tap("验证");
    t_.WaitWindow(Dialog("身份证核查"), {"核查", "返回"});
    t_.Gui([] {
      QWidget* top = TTourDriver::TopWindow();
      top->findChild<QLineEdit*>("txtId")->setText(kIdNumber);
      top->findChild<QLineEdit*>("txtName")->setText(QString::fromUtf8(kIdName));
      return 0;
    });
    Time("identity_check_to_answer", [this] { t_.Tap("btnCheck"); },
         [] { return ShownTexts().contains("身份证号码与姓名符合"); });
    t_.Tap("确定");
    t_.WaitUntil("the photograph on record", [] {
      TfrmIdCheck* check = TfrmIdCheck::Window();
      return check && !check->Photo().isNull();
    });
    t_.Tap("返回");
    BackToTheBoard();
  }

  // The board left alone: what it costs while it only polls. The window
  // starts one poll after the last input, so what the person's last steps
  // still bring (the closed window's repaint, the own offer that the next
  // poll lists) is not counted as idle.
  void Idle() {
    t_.WaitUntil("the board again", [] { return BoardPageShown(); });
    const uint32_t poll = t_.Gui([] { return MainWindow()->Board().Options().PollInterval; });
    std::this_thread::sleep_for(std::chrono::milliseconds(poll + 1000));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(options_.IdleSeconds));
    const double used = ProcessCpuSeconds() - before;
    std::printf("idle_cpu_s_per_hour %.4f\n", used * 3600.0 / options_.IdleSeconds);
    std::fflush(stdout);
  }

  void Quit() {
    t_.Tap("btnClose");
    t_.WaitUntil("the question before quitting", [] { return ShownTexts().contains(kExitQuestion); });
    t_.Tap("是");
  }

  static double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  TTourDriver& t_;
  TPaintWatch& watch_;
  TOptions options_;
};

// Milliseconds since the caller's start mark (WMQPT_BENCH_T0_NS), or -1.
double MsSinceStartMark() {
  const char* mark = std::getenv("WMQPT_BENCH_T0_NS");
  if (!mark) return -1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double nowNs = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  return (nowNs - std::strtod(mark, nullptr)) / 1e6;
}

// The installation's first day shows the disclaimer at every login; the
// measured runs are a daily user's, past that day: the settings of HomeDir
// then date the first run a day before the last.
void PastTheFirstDay(const char* exe, const std::string& homeDir) {
  const std::string path = ConfigFileName(exe, homeDir);
  TConfig config(std::make_shared<const TDataProtection>(std::string()));
  config.LoadFromFile(path);
  if (config.Value().FirstRun != config.Value().LastRun) return;
  config.Update([](TSettings& s) { s.FirstRun = s.LastRun - 1; });
  config.SaveToFile(path);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  std::string homeDir;
  std::vector<char*> clientArgs{argv[0]};
  bool pastFirstDay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      options.Repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      options.IdleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--home" && i + 1 < argc) {
      homeDir = argv[i + 1];
      clientArgs.push_back(argv[i]);
    } else if (arg == "--start-only") {
      options.StartOnly = true;
    } else if (arg == "--warm-up") {
      options.WarmUp = true;
    } else if (arg == "--past-first-day") {
      pastFirstDay = true;
    } else if (arg == "--help") {
      std::printf(
          "Usage: bench_interactive [--repeat N] [--idle-seconds S] [--warm-up | --start-only | "
          "--past-first-day] [wmqpt options]\n");
      return 0;
    } else {
      clientArgs.push_back(argv[i]);
    }
  }
  clientArgs.push_back(nullptr);
  // Its own run before the measured ones, so that opening and saving the
  // settings here does not fall in the start that is timed.
  if (pastFirstDay) {
    PastTheFirstDay(argv[0], homeDir);
    return 0;
  }

  TTourDriver driver("build/bench-interactive", std::chrono::seconds(30), {});
  TPaintWatch watch;
  std::future<Clock::time_point> loginPainted;
  std::atomic<bool> finished{false};
  std::thread person;
  TClientRun run;
  run.Started = [&](QApplication& app) {
    app.installEventFilter(&watch);
    loginPainted = watch.Arm([] { return TopIs(Dialog("登陆")); });
    person = std::thread([&] {
      // The start: the caller's mark to the login window's first paint.
      if (loginPainted.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        driver.Fail("the login window was not painted within 30 s");
      const Clock::time_point painted = loginPainted.get();
      const double sinceMark = MsSinceStartMark() - MsBetween(painted, Clock::now());
      if (sinceMark >= 0 && !options.WarmUp) TBenchPerson::Report("start_to_login", sinceMark);
      if (options.StartOnly) std::_Exit(0);
      TBenchPerson(driver, watch, options).Run();
      finished = true;
    });
  };
  const int rc = RunClient(static_cast<int>(clientArgs.size()) - 1, clientArgs.data(), run);
  if (!finished) {
    std::fprintf(stderr, "bench_interactive: the client ended (exit code %d) before the person did\n", rc);
    std::_Exit(1);
  }
  person.join();
  return rc;
}
