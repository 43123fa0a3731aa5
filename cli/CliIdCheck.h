// The identity look-up commands of wmqpt-cli:
//
//   idvalidate NUMBER                 the local tests only, no network
//   idcheck NUMBER NAME [--chinanet|--cnc] [--photo FILE]
//                                     the local tests, then the service
//
// idcheck charges the user named by --user (else WMQPT_USER, else the
// settings' user name); the network is the settings' choice unless one of
// the two options names it; --photo saves the photograph of a match.
// Output and exit codes as every command's (cli/CliSupport.h): "idvalidate"
// and "idcheck" lines, "error" lines with "invalid" (exit 1: a number or
// name refused before sending), "refused" (exit 1: the service's error text)
// or "network" (exit 2: no answer, "验证失败", the address asked in "detail").
#pragma once

#include <iosfwd>

struct TGlobalOptions;
class TArgs;

int CmdIdValidate(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);
int CmdIdCheck(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err);
