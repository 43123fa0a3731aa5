// wmqpt-cli's commands of the message view, over the same plain class as
// the view window (board/uViewLogic.h).
//
//   tel POSITION [--city CITY] [--category 1|20003|20004]
//     The telephone text of the message at POSITION (counted from the
//     oldest end, as "board" prints it) of CITY's list (default: the home
//     city), by the view's rules: a "$2" or "$3" code gives its text without
//     asking, anything else asks the server, whose answer replaces the
//     telephone text and the publisher.
//       {"type":"tel","position":P,"key":K,"code":"$1","tel":"...",
//        "publisher":"...","asked":true}
//   user NAME
//     The publisher details of NAME as the details window shows them.
//       {"type":"user","user":"...","city":"...","level":"全国正式会员",
//        "website":"...","tel1":"...",...}
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// Runs "tel" or "user" (Command) with the words after the command name.
// The other arguments are the global options of the command line. Returns
// the exit code (kCli...); never raises.
int CliView(const std::string& command, const std::string& deployFile, const std::string& homeDir,
            const std::optional<std::string>& user, const std::optional<std::string>& password,
            const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage lines of the two commands (part of --help).
std::string CliViewUsage();
