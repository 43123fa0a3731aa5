#include "cli/CliDiag.h"

#include <ostream>

#include "app/uDeploy.h"
#include "cli/CliCommands.h"
#include "cli/CliJson.h"
#include "platform/AppPaths.h"
#include "services/uTestNet.h"

int CliDiag(const std::string& deployFile, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  if (args.size() != 1 || (args[0] != "normal" && args[0] != "service")) {
    err << "wmqpt-cli: diag needs 'normal' or 'service'\n(see wmqpt-cli --help)\n";
    return kCliUsage;
  }
  const bool normal = args[0] == "normal";
  TDeploySettings deploy;
  const TDeployFileChoice choice = ChooseDeployFile(ExecutablePath(), deployFile);
  deploy.Load(choice.FileName, choice.Required);
  for (const std::string& warning : deploy.Warnings) err << "wmqpt-cli: " << warning << '\n';

  bool allOk = true;
  TNetCheck check(NetCheckOptions(deploy));
  check.Run(normal ? TNetCheckSequence::Normal : TNetCheckSequence::Service, [&](const TNetCheckResult& r) {
    allOk = allOk && r.Success;
    TJsonObject line;
    line.Str("type", "check")
        .Str("sequence", args[0])
        .Gbk("title", r.Title)
        .Bool("success", r.Success)
        .Gbk("information", r.Information);
    out << line.Text() << '\n' << std::flush;
  });
  return allOk ? kCliOk : kCliNetwork;
}
