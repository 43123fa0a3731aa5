// Reads an arbitrary byte image as an executable carrying a version record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zrbase/ZRFVI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TZRFileVerInfo v = TZRFileVerInfo::FromImage(data, size);
  // Every text comes out of the image: no more UTF-16 units than its bytes.
  size_t units = 0;
  for (const std::u16string* s : {&v.CompanyName, &v.ProductName, &v.ProductVersion, &v.FileVersion,
                                  &v.FileDescription, &v.InternalName, &v.OriginalFilename, &v.LegalCopyright,
                                  &v.LegalTrademarks, &v.Comments}) {
    units += s->size();
  }
  if (units > size) __builtin_trap();
  // Anything found needs the record's magic somewhere in the image.
  const bool found = units > 0 || v.Major != 0 || v.Minor != 0 || v.Release != 0 || v.Build != 0;
  if (found && std::string_view(reinterpret_cast<const char*>(data), size).find("ZRVERSN1") == std::string_view::npos)
    __builtin_trap();
  (void)v.BuildDateYMD();
  return 0;
}
