// Running wmqpt-cli as a child process against the local exchange: the
// deployment file that points it at one server, and the run with the
// credentials in the environment. Tests that include this define
// WMQPT_CLI_PATH.
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LocalExchange.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace clitest {

// A deployment file in Dir that points the client at Host:Port (the only
// server unless Servers names others).
inline std::string WriteDeploy(const testsupport::TempDir& dir, const std::string& host, uint16_t port,
                               uint16_t probePort, const std::string& servers = {}) {
  const std::string file = dir.File("wmqpt.deploy");
  std::ofstream(file) << "service.host = " << host << "\n"
                      << "service.servers = " << (servers.empty() ? host : servers) << "\n"
                      << "test.message_port = " << port << "\n"
                      << "test.probe_port = " << probePort << "\n";
  return file;
}
inline std::string WriteDeploy(const testsupport::TempDir& dir, testsupport::LocalExchange& exchange) {
  return WriteDeploy(dir, exchange.Addr(), exchange.Port(), exchange.Server().ProbePort());
}

// Runs wmqpt-cli with Deploy and Home before Args; User and Password go to
// WMQPT_USER and WMQPT_PASSWORD (null: unset), Input to standard input.
// The settings' sealing key lives in Home too.
inline testsupport::ProgramResult RunCli(const std::string& deploy, const testsupport::TempDir& home,
                                         std::vector<std::string> args, const char* user,
                                         const char* password,
                                         const std::optional<std::string>& input = std::nullopt) {
  args.insert(args.begin(), {"--deploy", deploy, "--home", home.Str()});
  std::map<std::string, std::optional<std::string>> env = {{"WMQPT_USER", std::nullopt},
                                                           {"WMQPT_PASSWORD", std::nullopt},
                                                           {"WMQPT_HOME", std::nullopt},
                                                           {"WMQPT_DEPLOY", std::nullopt},
                                                           {"XDG_CONFIG_HOME", home.Str()}};
  if (user) env["WMQPT_USER"] = user;
  if (password) env["WMQPT_PASSWORD"] = password;
  testsupport::ProgramResult r = testsupport::RunProgram(WMQPT_CLI_PATH, args, env, 60000, input);
  EXPECT_FALSE(r.timedOut);
  return r;
}

}  // namespace clitest
