// The command-line client's decoders of outside input: JSON quoting of any
// bytes (the output must be valid UTF-8 without raw controls), and the
// settings file as "settings show" reads it (the password never shown).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/CliCommands.h"
#include "cli/CliJson.h"
#include "zrbase/ZRSysUtils.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

size_t Count(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string quoted = JsonQuote(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (unsigned char c : quoted)
    if (c < 0x20 || c == 0x7F) std::abort();
  // Valid UTF-8 quotes again without a new replacement character.
  if (Count(JsonQuote(quoted), kReplacement) != Count(quoted, kReplacement)) std::abort();

  try {
    const std::string properties = SettingsPropertiesJson(input);
    if (properties.find("\"Password\":\"") == std::string::npos) std::abort();
  } catch (const Exception&) {
    // A damaged settings file is reported, not shown.
  }
  return 0;
}
