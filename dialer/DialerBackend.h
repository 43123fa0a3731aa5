// What places the calls of wmqpt-dialer. A back end gets one number at a
// time and reports the call's progress in the link's state codes
// (services/uCall.h: 0 not connected, 1 dialling, 2 connected, 3 answered,
// 4 ended, 255 bad number). Everything runs on the program's one thread.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TDialerBackend : public QObject {
  Q_OBJECT

 public:
  using TReport = std::function<void(int32_t state)>;

  // Report is called with every state of this call, later, from the event
  // loop; a new Dial ends the previous call's reports.
  virtual void Dial(const std::string& number, TReport report) = 0;
  // Ends the call under way (hangs up); nothing when there is none.
  virtual void Cancel() = 0;
};

// --simulate: reports a given sequence of states, one every Delay ms.
class TSimulateBackend : public TDialerBackend {
  Q_OBJECT

 public:
  TSimulateBackend(std::vector<int32_t> states, int delayMs);
  void Dial(const std::string& number, TReport report) override;
  void Cancel() override;

  // "1,2,3,4" -> {1, 2, 3, 4}; false for an empty list or a code outside
  // 0..255.
  static bool ParseStates(const std::string& text, std::vector<int32_t>& states);

 private:
  void Next();

  std::vector<int32_t> states_;
  int delayMs_;
  size_t next_ = 0;
  TReport report_;
  QTimer timer_;
};

// No way to place calls: every dial is answered with state 0 at once.
class TNoBackend : public TDialerBackend {
  Q_OBJECT

 public:
  void Dial(const std::string& number, TReport report) override;
  void Cancel() override {}
};
