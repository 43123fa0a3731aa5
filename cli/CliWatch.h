// wmqpt-cli watch CITY [--category C]: the board's store and refresh thread
// without windows, printing each new offer once as it arrives; and the city
// argument that board and watch share (a code or a city name).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

class TdmMain;

// A city as the command line gives it: a number is the code as it is; any
// other text is a city name of the reference tables (UTF-8, as 深圳).
// Nothing for a name the tables do not know.
std::optional<int32_t> CliCityCode(const std::string& text);

// Watches City's board in Category on Dm's session (logged in): the newest
// page, then every poll of the refresh thread, until Stop returns true (it
// is asked a few times a second) or the thread pauses. Lines on Out:
//   {"type":"watch","city":40197,"category":1,"total":356}   once started
//   {"type":"message",...}   each offer once, the oldest of a page first
//   {"type":"reset","total":N}   the server rebuilt the list
//   {"type":"paused","message":"网络错误，请重新搜索。"}   the thread gave up
// Returns kCliOk when stopped, kCliNetwork when the list could not be
// started or the thread paused.
int CliWatch(TdmMain& dm, int32_t city, int32_t category, std::ostream& out,
             const std::function<bool()>& stop);
