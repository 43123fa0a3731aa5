// wmqpt-cli watch CITY [--category C] [--exit-on-failure]: the board's store
// and refresh thread without windows, printing each new offer once as it
// arrives, through outages.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

#include "board/uBoard.h"

class TdmMain;

struct TWatchOptions {
  // The first pause after failures ends the watch (exit 2) instead of the
  // board trying again by itself.
  bool ExitOnFailure = false;
  // The board's timing (tests shorten it).
  TBoardOptions Board;
};

// Watches City's board in Category on Dm's session (logged in): the newest
// page, then every poll of the refresh thread, until Stop returns true (it
// is asked a few times a second). Lines on Out:
//   {"type":"watch","city":40197,"category":1,"total":356}   once started
//   {"type":"message",...}   each offer once, the oldest first; offers that
//       arrived faster than one newest page carries are fetched, so none is
//       skipped
//   {"type":"reset","total":N}   the server rebuilt the list
//   {"type":"offline","message":"网络中断，5秒后重试","retryIn":5000}   the
//       polling failed; the board tries again by itself, the first time in
//       retryIn ms (then after steps doubling up to 120 s)
//   {"type":"online","total":N}   a try got through; the offers that arrived
//       meanwhile follow
//   {"type":"paused","message":"网络错误，请重新搜索。"}   ExitOnFailure: the
//       polling gave up
// Returns kCliOk when stopped, kCliNetwork when the list could not be
// started (a network error line, cli/CliSupport.h) or, with ExitOnFailure,
// the polling gave up.
int CliWatch(TdmMain& dm, int32_t city, int32_t category, std::ostream& out,
             const std::function<bool()>& stop, TWatchOptions options = {});
