// Reads arbitrary bytes as a sequence of tagged elements. The first byte
// picks the key (zero or the item key) and, bit by bit, whether each element
// is read or skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/uMsgConst.h"
#include "protocol/uMsgItem.h"
#include "zrbase/ZRStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  TZRReadOnlyMemoryStream s(data + 1, static_cast<int32_t>(size - 1));
  TDataReader r(s);
  if (choice & 1) r.Key = MsgConst::ItemKey;
  unsigned n = 0;
  try {
    while (r.Next()) {
      const bool read = (choice >> (1 + n++ % 7)) & 1;
      if (!read) {
        r.Skip();
      } else if (r.Kind == dkBytes) {
        std::string t;
        r.ReadBytes(t);
        if (static_cast<int32_t>(t.size()) != r.Count) __builtin_trap();
      } else if (r.Kind == dkWide) {
        std::u16string t;
        r.ReadWide(t);
        if (static_cast<int32_t>(t.size()) != r.Count) __builtin_trap();
        (void)WideToGbk(t);
      } else if (r.Kind >= 1 && r.Kind <= 15) {
        uint8_t v[8];
        r.ReadValue(v, (r.TypeByte & 7) + 1);
      } else {
        r.Skip();
      }
      if (s.GetPosition() > s.GetSize()) __builtin_trap();
    }
  } catch (const Exception&) {
  }
  return 0;
}
