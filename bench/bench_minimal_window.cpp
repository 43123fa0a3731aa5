// bench_minimal_window: the yardstick of the client's start: Qt's smallest
// window that shows text (a label of the handheld's size with one line, so
// the fonts are found and a glyph drawn as in any window), which prints at
// its first paint the
// milliseconds since the caller's start mark (WMQPT_BENCH_T0_NS, CLOCK_REALTIME
// in nanoseconds, set just before the program starts) and ends.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

class TWindow : public QLabel {
 public:
  TWindow() : QLabel(QString::fromUtf8("驿途全配通")) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (reported_) return;
    reported_ = true;
    // After the paint's flush, as the client's first paint is timed.
    QTimer::singleShot(0, [] {
      const char* mark = std::getenv("WMQPT_BENCH_T0_NS");
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      const double nowNs = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
      std::printf("path start_to_window %.3f\n", mark ? (nowNs - std::strtod(mark, nullptr)) / 1e6 : -1.0);
      std::fflush(stdout);
      QApplication::quit();
    });
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TWindow window;
  window.resize(480, 640);
  window.show();
  return app.exec();
}
