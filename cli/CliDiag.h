// wmqpt-cli diag normal|service: the checks of the network diagnostics
// window (services/uTestNet.h), run with the deployment's tables and ports.
#pragma once

#include <iosfwd>

struct TGlobalOptions;
class TArgs;

// Runs the sequence named by Args ("normal" or "service") with the
// deployment settings of --deploy (none: as the program chooses them) and
// writes each check as soon as it has finished, one JSON line:
//   {"type":"check","sequence":"normal","title":"检查本机网关设置....",
//    "success":true,"information":"192.0.2.1(192.168.7.5)"}
// Titles keep their dots; Information is the text after "附加信息:".
// Returns kCliOk when every check succeeded, kCliNetwork when one failed;
// TUsageError for a malformed command line.
int CmdDiag(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);
