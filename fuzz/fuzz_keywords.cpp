// Typed text as the search window and the compose windows take it: keyword
// splitting and the lists' adding rules (no empty entries, no repeats, every
// entry trimmed), the wire text (GBK that converts back exactly, or a clear
// refusal), and an offer composed from the text as every field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board/uSearchQuery.h"
#include "publish/uPublish.h"
#include "zrbase/ZRData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TKeywordList list;
  list.AddTyped(input);
  for (const std::string& word : SplitKeywords(input))
    if (word.empty() || word.find('"') != std::string::npos) std::abort();
  const auto& entries = list.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty() || TrimKeyword(entries[i]) != entries[i]) std::abort();
    for (size_t k = 0; k < i; ++k)
      if (SameTextAscii(entries[i], entries[k])) std::abort();
  }
  try {
    const std::string text = KeywordsText(entries);
    if (text.size() > 0xFFFF) std::abort();
    if (GbkToUtf8(text) != [&] {
          std::string all;
          for (const auto& e : entries) all += e + "\r\n";
          return all;
        }())
      std::abort();
  } catch (const ESearchText&) {
    // Refused with a text: a character outside GBK, or too long.
  }

  TOfferFields f;
  f.From = f.To = f.Goods = f.Quantity = f.Length = f.Vehicle = f.Count = f.Extra = std::string(input);
  f.ToCity = size % 2 ? 40192 : 0;
  for (const int32_t kind : {mcFreight, mcVehicle}) {
    try {
      CheckOfferFields(f);
      const TOffer offer = MakeOffer(kind, 1, 1, 1, ComposeText(kind, f), "t");
      if (offer.Text.size() + kPublishMark.size() > kMaxOfferTextBytes) std::abort();
    } catch (const EOfferText&) {
    }
  }
  return 0;
}
