#include "cli/CliIdCheck.h"

#include <cstdlib>
#include <fstream>
#include <ostream>

#include "app/uDM.h"
#include "app/uDeploy.h"
#include "cli/CliCommands.h"
#include "cli/CliJson.h"
#include "platform/AppPaths.h"
#include "services/uIdCheck.h"
#include "services/uRegions.h"
#include "zrbase/ZRSysUtils.h"

namespace {

int Usage(std::ostream& err, const std::string& text) {
  err << "wmqpt-cli: " << text << "\n(see wmqpt-cli --help)\n";
  return kCliUsage;
}

void Emit(std::ostream& out, const TJsonObject& line) {
  out << line.Text() << '\n' << std::flush;
}

int Error(std::ostream& out, const char* command, const char* kind, const std::string& message, int code) {
  TJsonObject line;
  line.Str("type", "error").Str("command", command).Str("error", kind).Str("message", message);
  Emit(out, line);
  return code;
}

void PersonFields(TJsonObject& line, const TIdPerson& p) {
  line.Str("sex", p.Sex).Str("birthday", p.Birthday).Str("place", p.Location);
}

const char* OutcomeName(TIdReplyKind kind) {
  switch (kind) {
    case TIdReplyKind::NoSuchNumber:
      return "no-such-number";
    case TIdReplyKind::Mismatch:
      return "mismatch";
    case TIdReplyKind::Match:
      return "match";
    default:
      return "other";
  }
}

}  // namespace

int CmdIdValidate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return Usage(err, "idvalidate needs one NUMBER");
  TIdCheckInput input;
  // The name only has to be there: the local tests are the number's.
  const std::string stop = PrepareIdCheck(args[0], "-", CurrentYear(), input);
  if (!stop.empty()) return Error(out, "idvalidate", "invalid", stop, kCliRefused);
  TJsonObject line;
  line.Str("type", "idvalidate").Str("id", input.Id).Bool("valid", true);
  PersonFields(line, DescribeIdNumber(input.Id, "", TRegionTable::BuiltIn()));
  Emit(out, line);
  return kCliOk;
}

int CmdIdCheck(const TCliIdCheckOptions& options, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  std::vector<std::string> words;
  std::optional<bool> chinaNet;
  std::string photoFile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--chinanet") {
      chinaNet = true;
    } else if (args[i] == "--cnc") {
      chinaNet = false;
    } else if (args[i] == "--photo") {
      if (++i == args.size()) return Usage(err, "--photo needs a FILE");
      photoFile = args[i];
    } else if (args[i].starts_with("--")) {
      return Usage(err, "unknown idcheck option '" + args[i] + "'");
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.size() != 2) return Usage(err, "idcheck needs NUMBER and NAME");

  TIdCheckInput input;
  if (const std::string stop = PrepareIdCheck(words[0], words[1], CurrentYear(), input); !stop.empty())
    return Error(out, "idcheck", "invalid", stop, kCliRefused);

  TdmMainOptions dmOptions;
  dmOptions.HomeDir = options.HomeDir;
  const TDeployFileChoice choice = ChooseDeployFile(ExecutablePath(), options.DeployFile);
  dmOptions.Deploy.Load(choice.FileName, choice.Required);
  for (const std::string& warning : dmOptions.Deploy.Warnings) err << "wmqpt-cli: " << warning << '\n';
  TdmMain dm(std::move(dmOptions));
  std::optional<std::string> user = options.User;
  if (!user) {
    if (const char* env = std::getenv("WMQPT_USER")) user = env;
  }
  const std::string userGbk = user ? Utf8ToGbk(*user) : dm.Config().Username();
  if (userGbk.empty()) return Usage(err, "idcheck needs a user (--user or WMQPT_USER)");

  const TIdCheckClient client(IdCheckSettingsFrom(dm.Deploy()), userGbk,
                              chinaNet.value_or(dm.Config().IdChkChinaNet()));
  const TIdReply reply = ParseIdReply(client.PostIdentity(input));
  if (reply.Kind == TIdReplyKind::Failed) return Error(out, "idcheck", "network", reply.Message, kCliNetwork);
  if (reply.Kind == TIdReplyKind::Refused)
    return Error(out, "idcheck", "refused", reply.Message, kCliRefused);

  TJsonObject line;
  line.Str("type", "idcheck").Str("outcome", OutcomeName(reply.Kind)).Str("message", reply.Message);
  if (reply.Kind == TIdReplyKind::Match) {
    TMemoryStream photo;
    if (reply.PhotoOnRecord && !client.FetchPhoto(input.Id, photo)) photo.Clear();
    const TIdPerson person = DescribeIdNumber(input.Id, input.Name, TRegionTable::BuiltIn());
    line.Str("name", person.Name).Str("id", person.Id);
    PersonFields(line, person);
    line.Int("photoBytes", photo.GetSize());
    if (!photoFile.empty() && photo.GetSize() > 0) {
      std::ofstream file(photoFile, std::ios::binary | std::ios::trunc);
      file.write(photo.Memory(), static_cast<std::streamsize>(photo.GetSize()));
      if (!file) return Error(out, "idcheck", "file", "cannot write " + photoFile, kCliNetwork);
      line.Str("photoFile", photoFile);
    }
  }
  Emit(out, line);
  return kCliOk;
}
