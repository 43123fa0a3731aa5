// Loads arbitrary bytes as a settings file into the settings object, whose
// Password record may be a sealed value to open. Loading may fail but never
// crashes; what loaded saves and loads back to the same values.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/uDM.h"

namespace {

// One key for the whole run, in a folder of its own that goes at the end
// (after the protection object that uses it, which is made later).
struct KeyFolder {
  std::string path = (std::filesystem::temp_directory_path() / "wmqpt-fuzz-config-XXXXXX").string();
  KeyFolder() {
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~KeyFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::shared_ptr<const TDataProtection> Protection() {
  static KeyFolder folder;
  static std::shared_ptr<const TDataProtection> p = [] {
    auto made = std::make_shared<const TDataProtection>(folder.path);
    made->Protect("make the key");
    return made;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TConfig c(Protection());
  try {
    c.LoadFromString(bytes);
  } catch (const Exception&) {
    // A broken file: the values read so far stay, as at start-up.
  }
  const std::string saved = c.SaveToString();
  TConfig back(Protection());
  back.LoadFromString(saved);
  const TSettings a = c.Value(), b = back.Value();
  if (b.Password != a.Password || b.Username != a.Username || b.LastRun != a.LastRun ||
      b.ViewHit != a.ViewHit || b.UploadCount != a.UploadCount || b.RunCount != a.RunCount ||
      b.AreaServer != a.AreaServer)
    std::abort();
  return 0;
}
