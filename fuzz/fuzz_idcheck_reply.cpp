// The identity look-ups' readers of outside input: the service's replies
// (identity and licence), a region table and a province list from their
// text, and identity numbers as typed. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/uIdCheck.h"
#include "services/uRegions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const TIdReply r = ParseIdReply(s);
      // Every outcome but "nothing to show" has its message; only a match
      // can have a photograph.
      if (r.Message.empty() != (r.Kind == TIdReplyKind::Other)) __builtin_trap();
      if (r.PhotoOnRecord && r.Kind != TIdReplyKind::Match) __builtin_trap();
      const TLicenceReply l = ParseLicenceReply(s);
      if (l.Message.empty() || (s.empty() && l.Accepted)) __builtin_trap();
      break;
    }
    case 1: {
      const TRegionTable table(s);
      if (table.Count() > s.size() / 8) __builtin_trap();  // a row is at least "dddddd=x"
      if (s.size() >= 6) (void)IdLocation(s, table);
      (void)table.ShownName(s.substr(0, 6));
      break;
    }
    case 2:
      (void)ParseProvinceList(s);
      break;
    default: {
      TIdCheckInput input;
      if (PrepareIdCheck(s, "x", 2026, input).empty()) {
        const TIdPerson p = DescribeIdNumber(input.Id, input.Name, TRegionTable::BuiltIn());
        if (p.Sex.empty() || p.Birthday.empty()) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
