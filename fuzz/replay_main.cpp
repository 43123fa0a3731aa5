// Replays a libFuzzer corpus through a fuzz target's entry point without
// libFuzzer: every file of the folders (or the files) given runs once. Used
// by the normal build so that committed seeds and former crashes are
// regression tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::exists(argv[i], ec)) {
      files.emplace_back(argv[i]);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes.reserve(1);  // libFuzzer never passes a null pointer, not even for an empty input
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++runs;
    }
  }
  // An empty run still passes the empty input, the smallest case of all.
  static const uint8_t empty[1] = {};
  LLVMFuzzerTestOneInput(empty, 0);
  std::printf("%zu inputs replayed\n", runs + 1);
  return 0;
}
