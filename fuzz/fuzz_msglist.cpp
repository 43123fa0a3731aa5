// Decodes arbitrary bytes as a message list or a single item. The first
// byte picks the form: 0 a list, 1 an item as it comes, 2 a compact item
// (the "MI" head is supplied), 3 a list whose head is supplied. Whatever
// loads must write and read back to the same full form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/uMsgList.h"

namespace {

void OpenTexts(const TMsgItem& it) {
  try {
    (void)it.GetContent();
    (void)it.GetTel();
    (void)it.GetPublisher();
  } catch (const Exception&) {
  }
}

void CheckItemRoundTrip(const TMsgItem& it) {
  const std::string full = it.SaveToString();
  TMsgItem again;
  again.LoadFromString(full);
  // Texts of 65536 bytes and more do not fit the full form's length prefix.
  if (it.StoredContent().size() < 65536 && it.StoredTel().size() < 65536 && it.StoredPublisher().size() < 65536 && !(again == it))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 2) body = std::string("MI\x01", 3) + body;
  if (mode == 3) body = std::string("ZRML\x01\x00", 6) + body;
  if (mode == 1 || mode == 2) {
    TMsgItem it;
    try {
      it.LoadFromString(body);
    } catch (const Exception&) {
      return 0;
    }
    OpenTexts(it);
    CheckItemRoundTrip(it);
    return 0;
  }
  TMsgList list;
  try {
    list.LoadFromString(body);
  } catch (const Exception&) {
    return 0;
  }
  for (int i = 0; i < list.Count(); ++i) {
    OpenTexts(*list.Items(i));
    CheckItemRoundTrip(*list.Items(i));
  }
  TMsgList again;
  again.LoadFromString(list.SaveToString());
  if (again.Count() != list.Count()) __builtin_trap();
  return 0;
}
