/*
 * Two back ends. The simulator plays a fixed list of state codes, one for each firing of a
 * single-shot timer restarted after every report. The other back end answers every dial with state
 * 0 on the next event-loop turn.
 */
#include "dialer/DialerBackend.h"

#include <cstdlib>

TSimulateBackend::TSimulateBackend(std::vector<int32_t> states, int delayMs)
    : states_(std::move(states)), delayMs_(delayMs) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &TSimulateBackend::Next);
}

bool TSimulateBackend::ParseStates(const std::string& text, std::vector<int32_t>& states) {
  states.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    // Each item must be one to three digits, so signs, spaces and empty items fail; "1, 2" and
    // "1,,2" are both rejected.
    if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int value = std::atoi(item.c_str());
    if (value > 255) return false;
    states.push_back(value);
    start = comma + 1;
  }
  return !states.empty();
}

void TSimulateBackend::Dial(const std::string&, TReport report) {
  report_ = std::move(report);
  next_ = 0;
  timer_.start(delayMs_);
}

void TSimulateBackend::Cancel() {
  timer_.stop();
  report_ = nullptr;
}

void TSimulateBackend::Next() {
  // After Cancel, report_ is null, so a late timeout reports nothing; past the last state, nothing
  // more is reported.
  if (!report_ || next_ >= states_.size()) return;
  const int32_t state = states_[next_++];
  if (next_ < states_.size()) timer_.start(delayMs_);
  TReport report = report_;  // the report may start the next call
  report(state);
}

void TNoBackend::Dial(const std::string&, TReport report) {
  QTimer::singleShot(0, this, [report] { report(0); });
}
