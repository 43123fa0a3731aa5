/*
 * idvalidate runs only the local tests of PrepareIdCheck. idcheck runs the same tests, then posts
 * the number to the service through TIdCheckClient and maps the parsed reply to an "error" line or
 * an "idcheck" line. A photo is fetched only for a match on record.
 */
#include "cli/CliIdCheck.h"

#include <fstream>
#include <memory>
#include <ostream>

#include "app/uDM.h"
#include "cli/CliSupport.h"
#include "protocol/uIdCheckWire.h"
#include "services/uIdCheck.h"
#include "services/uRegions.h"
#include "zrbase/ZRSysUtils.h"

namespace {

void PersonFields(TJsonObject& line, const TIdPerson& p) {
  line.Str("sex", p.Sex).Str("birthday", p.Birthday).Str("place", p.Location);
}

// Failed and Refused replies return before this is called, so every other kind is "other".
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

int CmdIdValidate(const TGlobalOptions&, TArgs& args, std::ostream& out, std::ostream&) {
  if (args.Left() != 1) throw TUsageError{"idvalidate needs one NUMBER"};
  TIdCheckInput input;
  // The name only has to be there: the local tests are the number's.
  const std::string stop = PrepareIdCheck(args.Take(), "-", CurrentYear(), input);
  // A non-empty result is the reason the number was refused, with exit 1 and no network use.
  if (!stop.empty()) return EmitError(out, "idvalidate", "invalid", stop, kCliRefused);
  TJsonObject line;
  line.Str("type", "idvalidate").Str("id", input.Id).Bool("valid", true);
  // With an empty name, DescribeIdNumber fills in sex, birthday and place from the built-in region
  // table.
  PersonFields(line, DescribeIdNumber(input.Id, "", TRegionTable::BuiltIn()));
  Emit(out, line);
  return kCliOk;
}

int CmdIdCheck(const TGlobalOptions& options, TArgs& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words;
  std::optional<bool> chinaNet;
  std::string photoFile;
  // Options and words may come in any order, and the last of --chinanet and --cnc wins.
  while (!args.Empty()) {
    const std::string arg = args.Take();
    if (arg == "--chinanet")
      chinaNet = true;
    else if (arg == "--cnc")
      chinaNet = false;
    else if (arg == "--photo")
      photoFile = args.Value(arg);
    else if (arg.starts_with("--"))
      throw TUsageError{"unknown idcheck option '" + arg + "'"};
    else
      words.push_back(arg);
  }
  if (words.size() != 2) throw TUsageError{"idcheck needs NUMBER and NAME"};

  TIdCheckInput input;
  if (const std::string stop = PrepareIdCheck(words[0], words[1], CurrentYear(), input); !stop.empty())
    return EmitError(out, "idcheck", "invalid", stop, kCliRefused);

  const std::unique_ptr<TdmMain> dm = OpenDataModule(options, err);
  // The user is taken from --user, then from WMQPT_USER (both UTF-8, converted to GBK), then from
  // the settings' user name, which is already GBK.
  const std::optional<std::string> user = options.User ? options.User : Env("WMQPT_USER");
  const std::string userGbk = user ? Utf8ToGbk(*user) : dm->Config().Value().Username;
  if (userGbk.empty()) throw TUsageError{"idcheck needs a user (--user or WMQPT_USER)"};

  const TIdCheckSettings settings = IdCheckSettingsFrom(dm->Deploy());
  // The network is the one the options named, else the one in the settings.
  const bool viaChinaNet = chinaNet.value_or(dm->Config().Value().IdChkChinaNet);
  const TIdCheckClient client(settings, userGbk, viaChinaNet);
  const std::string answer = client.PostIdentity(input);
  const TIdReply reply = ParseIdReply(answer);
  if (reply.Kind == TIdReplyKind::Failed) {
    // The look-up tells no cause of its own: the address asked stands for it.
    const std::string url = IdCheckUrl(settings, viaChinaNet, IdCheckWire::kIdentityPath);
    return EmitNetworkError(out, "idcheck", reply.Message,
                            (answer.empty() ? "no answer from " : "an unreadable answer from ") + url);
  }
  if (reply.Kind == TIdReplyKind::Refused)
    return EmitError(out, "idcheck", "refused", reply.Message, kCliRefused);

  TJsonObject line;
  line.Str("type", "idcheck").Str("outcome", OutcomeName(reply.Kind)).Str("message", reply.Message);
  if (reply.Kind == TIdReplyKind::Match) {
    TMemoryStream photo;
    // The photo is fetched only when the service says it holds one; a failed fetch clears any
    // partial bytes, so photoBytes is 0 and no file is written.
    if (reply.PhotoOnRecord && !client.FetchPhoto(input.Id, photo)) photo.Clear();
    const TIdPerson person = DescribeIdNumber(input.Id, input.Name, TRegionTable::BuiltIn());
    line.Str("name", person.Name).Str("id", person.Id);
    PersonFields(line, person);
    line.Int("photoBytes", photo.GetSize());
    // A write failure returns a "file" error line with exit 2, and the idcheck line is then not
    // written.
    if (!photoFile.empty() && photo.GetSize() > 0) {
      std::ofstream file(photoFile, std::ios::binary | std::ios::trunc);
      file.write(photo.Memory(), static_cast<std::streamsize>(photo.GetSize()));
      if (!file) return EmitError(out, "idcheck", "file", "cannot write " + photoFile, kCliNetwork);
      line.Str("photoFile", photoFile);
    }
  }
  Emit(out, line);
  return kCliOk;
}
