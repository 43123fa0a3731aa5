/*
 * Runs one network diagnostics sequence with the deployment's settings and writes each check as a
 * JSON line when it finishes.
 */
#include "cli/CliDiag.h"

#include <ostream>

#include "app/uDeploy.h"
#include "cli/CliSupport.h"
#include "services/uTestNet.h"

int CmdDiag(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  // A missing word becomes an empty string and fails the name test, so a missing word and an extra
  // word get the same usage error.
  const std::string sequence = args.Empty() ? std::string() : args.Take();
  if ((sequence != "normal" && sequence != "service") || !args.Empty())
    throw TUsageError{"diag needs 'normal' or 'service'"};
  const TDeploySettings deploy = LoadDeploy(options.DeployFile, err);

  bool allOk = true;
  TNetCheck check(NetCheckOptions(deploy));
  check.Run(sequence == "normal" ? TNetCheckSequence::Normal : TNetCheckSequence::Service,
            [&](const TNetCheckResult& r) {
              // One failed check makes the exit code 2, but every later check still runs and is
              // written.
              allOk = allOk && r.Success;
              TJsonObject line;
              line.Str("type", "check")
                  .Str("sequence", sequence)
                  .Gbk("title", r.Title)
                  .Bool("success", r.Success)
                  .Gbk("information", r.Information);
              Emit(out, line);
            });
  return allOk ? kCliOk : kCliNetwork;
}
