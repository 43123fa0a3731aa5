// The identity look-up commands of wmqpt-cli:
//
//   idvalidate NUMBER                 the local tests only, no network
//   idcheck NUMBER NAME [--chinanet|--cnc] [--photo FILE]
//                                     the local tests, then the service
//
// idcheck charges the user named by --user (else WMQPT_USER, else the
// settings' user name); the network is the settings' choice unless one of
// the two options names it; --photo saves the photograph of a match.
// Output and exit codes as every command's (CliCommands.h): "idvalidate" and
// "idcheck" lines, "error" lines with "invalid" (exit 1: a number or name
// refused before sending), "refused" (exit 1: the service's error text) or
// "network" (exit 2: no answer, "验证失败").
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// What the command line gave before the command.
struct TCliIdCheckOptions {
  std::string DeployFile;
  std::string HomeDir;
  std::optional<std::string> User;  // UTF-8
};

// Args: the words after the command's name. Never raises.
int CmdIdValidate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdIdCheck(const TCliIdCheckOptions& options, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);
