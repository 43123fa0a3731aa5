// wmqpt-cli watch CITY [--category C]: the board's store and refresh thread
// without windows, printing each new offer once as it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

class TdmMain;

// Watches City's board in Category on Dm's session (logged in): the newest
// page, then every poll of the refresh thread, until Stop returns true (it
// is asked a few times a second) or the thread pauses. Lines on Out:
//   {"type":"watch","city":40197,"category":1,"total":356}   once started
//   {"type":"message",...}   each offer once, the oldest of a page first
//   {"type":"reset","total":N}   the server rebuilt the list
//   {"type":"paused","message":"网络错误，请重新搜索。"}   the thread gave up
// Returns kCliOk when stopped, kCliNetwork when the list could not be
// started (a network error line, cli/CliSupport.h) or the thread paused.
int CliWatch(TdmMain& dm, int32_t city, int32_t category, std::ostream& out,
             const std::function<bool()>& stop);
