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
#include <string>

struct TGlobalOptions;
class TArgs;

// The commands, as every command of cli/CliSupport.h.
int CmdTel(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);
int CmdUser(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);

// The usage lines of the two commands (part of --help).
std::string CliViewUsage();
