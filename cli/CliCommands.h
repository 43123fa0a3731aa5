// The command layer of wmqpt-cli: parses the command line, runs one command
// through the program's plain classes (data module, login, board exchange)
// and writes its results as JSON lines. It holds no rules of its own.
//
//   wmqpt-cli [--deploy FILE] [--home DIR] [--user USER]
//             [--password PASSWORD | --password-stdin] COMMAND ARGS...
//     login [USER [PASSWORD]]
//     board CITY [--category 1|20003|20004] [--older N]
//     watch CITY [--category 1|20003|20004]
//     probe
//     settings show FILE
//     diag normal|service              (cli/CliDiag.h)
//     idvalidate, idcheck              (cli/CliIdCheck.h)
//     tel, user                        (cli/CliView.h)
//     search, publish                  (cli/CliPublish.h)
// What the commands share (options, login, error lines) is cli/CliSupport.h.
//
// Credentials not given on the command line come from WMQPT_USER and
// WMQPT_PASSWORD, so they need not appear in a process list;
// --password-stdin reads the password from the first line of In. (main
// blanks a password given as an argument, see CliArgv.h.)
//
// Results go to Out, one JSON object per line, each with a "type": "login",
// "page", "message", "probe", "settings", "check" or "error" (and the
// commands' own). Usage errors and the deployment file's warnings go to Err
// as plain text. A failed exchange of any command gives "error":"network"
// with the text the client shows in "message" and the cause in "detail".
#pragma once

#include <iosfwd>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

// Exit codes.
enum : int {
  kCliOk = 0,
  kCliRefused = 1,  // the server refused (login result not 0)
  kCliNetwork = 2,  // no server, a failed exchange, a damaged response, an unreadable file
  kCliUsage = 64,   // a malformed command line
};

// Runs the command line Args (without the program name). Never raises.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           std::istream& in = std::cin);

// The JSON object of the seventeen settings properties of a settings file's
// Content, in declaration order; the password only as "sealed", "plain" or
// "empty", never its value (it is not even opened). Raises the reader's
// errors for a damaged file.
std::string SettingsPropertiesJson(std::string_view content);

// The text of --help.
std::string CliUsage();
