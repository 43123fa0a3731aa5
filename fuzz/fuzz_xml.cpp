// Loads arbitrary bytes as an XML document and as a single element. A
// document never raises; one that loaded saves in a form that loads back,
// and from then on saving and loading (formatted or not) changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zrbase/ZRXML.h"

namespace {

// Loads Text into a new document and saves it unformatted; traps when it does not load.
std::string Reload(std::string_view text) {
  TZRXMLDocument doc;
  doc.LoadFromString(text);
  if (!doc.Root()) __builtin_trap();
  return doc.SaveToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TZRXMLDocument doc;
  doc.LoadFromString(input);
  if (doc.Root()) {
    // The first save settles what the reader normalises (CDATA whitespace).
    const std::string first = doc.SaveToString();
    const std::string second = Reload(first);
    if (Reload(second) != second) __builtin_trap();
    doc.Formatted = true;
    TZRXMLDocument formatted;
    formatted.LoadFromString(doc.SaveToString());
    if (!formatted.Root() || Reload(formatted.SaveToString()) != second) __builtin_trap();
  }

  TZRXMLNode node(nullptr, nullptr);
  try {
    node.LoadFromString(input);
  } catch (const EAbort&) {
  }
  (void)node.SaveToString();
  return 0;
}
