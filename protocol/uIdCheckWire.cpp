/*
 * Builds the identity look-up's request digest and the check character of an identity number; both
 * depend only on their arguments.
 */
#include "protocol/uIdCheckWire.h"

#include "zrbase/ZRHash.h"

std::string IdCheckDigest(std::string_view tag, std::string_view a, std::string_view b, std::string_view c) {
  std::string text;
  text.reserve(tag.size() + a.size() + b.size() + c.size() + 3);
  // CR separates the three texts and byte 26 ends them, so the service must join them the same way
  // to get the same digest.
  text.append(tag).append(a).append(1, '\r').append(b).append(1, '\r').append(c).append(1, '\x1A');
  return MD5HexOfText(text);
}

char IdCheckCharacter(std::string_view first17) {
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr char kChars[] = "10X98765432";
  if (first17.size() != 17) return 0;
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) {
    const char ch = first17[i];
    if (ch < '0' || ch > '9') return 0;
    sum += (ch - '0') * kWeights[i];
  }
  return kChars[sum % 11];
}
