// The main window's painting and its first page (offscreen platform).
//
//   BM_PaintBoard        one full board (7 rows of a 236 px board) painted by the window
//   BM_PaintPlain        the yardstick: the same rectangles filled and the same texts drawn
//                        with plain QPainter calls (texts ready as QStrings)
//   BM_FirstPage         from a successful login to the first page painted, against the
//                        local exchange in-process; counter: that time minus the time spent
//                        inside the exchanges (their round trips), in ms
//   BM_RetryTextTick     one turn of the countdown of an offline board on the shown window:
//                        the new text set and the status line repainted (bench_board_heal's
//                        BM_OutageHour counts the turns of an hour)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <atomic>
#include <chrono>
#include <ctime>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "bench/BenchRatio.h"
#include "board/ui/uMain.h"
#include "forms/uBase.h"
#include "tests/board/BoardTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

namespace {

// A window over a scripted peer whose board holds a full page of messages.
struct PaintRig {
  PaintRig() {
    channel.Script(TMPGetNew02Request::kCommand,
                   boardtest::ListAnswer(false, 356, boardtest::ListData(356, 20)));
    form = std::make_unique<TfrmMain>(channel, session, 40197);
    form->resize(480, 480);
    form->resize(480, form->height() - form->pbxMsg->height() + 236);
    form->Board().StartList(40197, bcAll);
    form->Board().AwaitStart();
    form->Board().PauseRefresh();
    image = QImage(form->pbxMsg->size(), QImage::Format_ARGB32_Premultiplied);
  }
  boardtest::ScriptedChannel channel;
  boardtest::FakeSession session;
  std::unique_ptr<TfrmMain> form;
  QImage image;
};

void BM_PaintBoard(benchmark::State& state) {
  PaintRig rig;
  for (auto _ : state) {
    QPainter painter(&rig.image);
    rig.form->pbxMsgPaint(painter);
  }
}
BENCHMARK(BM_PaintBoard)->Unit(benchmark::kMicrosecond);

void BM_PaintPlain(benchmark::State& state) {
  PaintRig rig;
  TBoard& board = rig.form->Board();
  const int w = rig.image.width(), h = rig.form->RowHeight();
  struct Row {
    QString category, content, tel, time;
  };
  std::vector<Row> rows;
  for (int i = 0; i < rig.form->View().RowsPerPage(); ++i) {
    const TMyMsgItem& m = board.Store()[i];
    rows.push_back(
        {"货", QString::fromStdString(m.Content()), QString::fromStdString(m.Tel()), "[昨天12:00]"});
  }
  QFont font = rig.form->BoardFont();
  for (auto _ : state) {
    QPainter painter(&rig.image);
    painter.setFont(font);
    const QFontMetrics metrics = painter.fontMetrics();
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      const int top = i * h;
      painter.fillRect(QRect(0, top, w, h), i % 2 ? QColor(221, 238, 255) : QColor(238, 255, 221));
      painter.setPen(Qt::blue);
      painter.drawText(QPoint(2, top + 2 + metrics.ascent()), rows[i].category);
      painter.setPen(Qt::black);
      painter.drawText(QPoint(18, top + 2 + metrics.ascent()), rows[i].content);
      painter.drawText(QPoint(2, top + 16 + metrics.ascent()), rows[i].tel);
      painter.setPen(Qt::gray);
      painter.drawText(QPoint(w - metrics.horizontalAdvance(rows[i].time) - 2, top + 16 + metrics.ascent()),
                       rows[i].time);
      painter.drawLine(0, top + h - 1, w, top + h - 1);
    }
  }
}
BENCHMARK(BM_PaintPlain)->Unit(benchmark::kMicrosecond);

// Times every exchange of the channel it wraps.
class TimedChannel : public TSessionChannel {
 public:
  explicit TimedChannel(TSessionChannel& inner) : inner_(inner) {}
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    QElapsedTimer t;
    t.start();
    inner_.Exchange(request, response);
    nanos += t.nsecsElapsed();
  }
  qint64 nanos = 0;

 private:
  TSessionChannel& inner_;
};

void BM_FirstPage(benchmark::State& state) {
  testsupport::TempDir dir("bench-board-ui");
  testsupport::LocalExchange exchange({"127.0.0.82"});
  exchange.Publish(40333, mcFreight, 40);
  double sumMs = 0, n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dm = exchange.NewDataModule(dir.Str());
    TClientChannel client(*dm);
    TimedChannel channel(client);
    TDmBoardSession session(*dm);
    if (LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                  testsupport::LocalExchangeUsers::kViewerPassword)
            .Kind != TLoginOutcome::lkOk) {
      state.SkipWithError("login failed");
      return;
    }
    state.ResumeTiming();
    QElapsedTimer t;
    t.start();
    TfrmMain form(channel, session, dm->Session()->HomeCity);
    form.resize(480, 320);
    form.StartFirstList();
    form.Board().AwaitStart();
    QImage image(form.size(), QImage::Format_ARGB32_Premultiplied);
    form.render(&image);
    const qint64 total = t.nsecsElapsed();
    sumMs += static_cast<double>(total - channel.nanos) / 1e6;
    n += 1;
    state.PauseTiming();
    if (form.Board().Count() != 40) state.SkipWithError("the first page did not arrive");
    state.ResumeTiming();
  }
  state.counters["ms_without_round_trips"] = sumMs / n;
}
BENCHMARK(BM_FirstPage)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RetryTextTick(benchmark::State& state) {
  boardtest::ScriptedChannel channel;
  boardtest::FakeSession session;
  std::atomic<uint32_t> clock{1000000};
  channel.Fallback(TMPGetNew02Request::kCommand,
                   boardtest::ListAnswer(false, 356, boardtest::ListData(356, 20)));
  TBoardOptions options;
  options.FailuresToPause = 1;
  options.RetryFirst = 120000;  // one long step, counted down
  options.RetryMax = 120000;
  options.RetryTextStep = 1u << 30;  // the benchmark turns the countdown itself
  options.IdleStep = 2;              // the thread follows the moved clock
  options.Tick = [&] { return clock.load(); };
  TfrmMain form(channel, session, 40197, options);
  form.resize(480, 320);
  form.show();  // the first list
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((form.Board().Count() == 0 || form.Board().Starting()) && std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents();
  channel.NoFallback(TMPGetNew02Request::kCommand);
  clock += 5001;  // the next poll fails: offline
  end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!form.Board().Offline() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents();
  if (!form.Board().Offline()) return state.SkipWithError("the board did not go offline");
  QCoreApplication::processEvents();
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  int32_t next = form.View().UpdateRetryPrompt();
  for (auto _ : state) {
    // The window's next turn: the clock at the next change of the text
    // (the step of two minutes is never over).
    clock += static_cast<uint32_t>(next);
    if (form.Board().RetryIn() < 2000) clock -= 100000;
    next = form.View().UpdateRetryPrompt();
    QCoreApplication::processEvents();  // the label repaints
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double cpu =
      static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  state.counters["cpu_us_per_turn"] = cpu / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_RetryTextTick)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitForms();
  bench::RatioOptions options;
  options.cpuTime = true;
  options.yardsticksOf = [](const std::string& name) {
    return name == "BM_PaintBoard" ? std::vector<std::string>{"BM_PaintPlain"} : std::vector<std::string>{};
  };
  return bench::RunWithRatios(argc, argv, options);
}
