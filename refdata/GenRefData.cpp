// Build tool: turns the reference data files (resources/refdata/*.txt) into
// the constant tables that board/uRefData.cpp includes.
//
//   GenRefData DATA_DIR OUTPUT_FILE
//
// Data files are UTF-8 text, one row a line, fields separated by one tab;
// lines starting with '#' and empty lines are skipped. Numbers are decimal.
//   provinces.txt        code, name
//   cities.txt           code, name, region, area
//   aliases.txt          code, target city code
//   counties.txt         city code, name
//   goods.txt, vehicle_lengths.txt, vehicle_kinds.txt   one word a line
// A malformed line stops the build with the file and line number. Orders and
// cross-references are checked where the tables are compiled (uRefData.cpp).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Fields = std::vector<std::string>;

struct Row {
  int line;
  Fields fields;
};

// Well-formed UTF-8 sequences (lead byte and continuation bytes).
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    if (b < 0x80)
      extra = 0;
    else if (b >= 0xC2 && b < 0xE0)
      extra = 1;
    else if (b >= 0xE0 && b < 0xF0)
      extra = 2;
    else if (b >= 0xF0 && b < 0xF5)
      extra = 3;
    else
      return false;
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

std::vector<Row> ReadRows(const std::string& dir, const std::string& name, size_t fieldCount) {
  const std::string path = dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": cannot open");
  std::vector<Row> rows;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(line) + ": ";
    if (!ValidUtf8(text)) throw Failure(where + "not UTF-8");
    Fields fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = text.find('\t', start);
      fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() != fieldCount)
      throw Failure(where + "expected " + std::to_string(fieldCount) + " tab-separated fields");
    for (const std::string& f : fields) {
      if (f.empty()) throw Failure(where + "empty field");
      for (unsigned char c : f)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\')
          throw Failure(where + "control character or quote");
    }
    rows.push_back({line, std::move(fields)});
  }
  return rows;
}

std::string Number(const std::string& dir, const std::string& name, const Row& row, size_t field) {
  const std::string& f = row.fields[field];
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
  if (ec != std::errc() || end != f.data() + f.size() || f[0] == '-' || (f.size() > 1 && f[0] == '0'))
    throw Failure(dir + "/" + name + ":" + std::to_string(row.line) + ": not a number: " + f);
  return f;
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// One table: a constexpr array, one row a line, fields in file order. kinds
// gives each field's kind: 'n' a number, 's' a text.
void Table(std::ostream& out, const std::string& dir, const char* type, const char* name,
           const std::string& file, const std::vector<char>& kinds) {
  out << "inline constexpr " << type << " " << name << "[] = {\n";
  const std::vector<Row> rows = ReadRows(dir, file, kinds.size());
  if (rows.empty()) throw Failure(dir + "/" + file + ": no rows");
  for (const Row& row : rows) {
    out << "    ";
    if (kinds.size() > 1) out << "{";
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (i) out << ", ";
      out << (kinds[i] == 'n' ? Number(dir, file, row, i) : Quoted(row.fields[i]));
    }
    if (kinds.size() > 1) out << "}";
    out << ",\n";
  }
  out << "};\n\n";
}

// The county file lists the city first; the struct holds the name first.
void Counties(std::ostream& out, const std::string& dir) {
  out << "inline constexpr TCountyInformation kCounties[] = {\n";
  const std::vector<Row> rows = ReadRows(dir, "counties.txt", 2);
  if (rows.empty()) throw Failure(dir + "/counties.txt: no rows");
  for (const Row& row : rows)
    out << "    {" << Quoted(row.fields[1]) << ", " << Number(dir, "counties.txt", row, 0) << "},\n";
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  try {
    std::ostringstream out;
    out << "// Generated by GenRefData from resources/refdata; do not edit.\n// clang-format off\n\n";
    Table(out, dir, "TProvinceInformation", "kProvinces", "provinces.txt", {'n', 's'});
    Table(out, dir, "TCityInformation", "kCities", "cities.txt", {'n', 's', 'n', 'n'});
    Table(out, dir, "TCityCodeAlias", "kCityCodeAliases", "aliases.txt", {'n', 'n'});
    Counties(out, dir);
    Table(out, dir, "std::string_view", "kGoodsKinds", "goods.txt", {'s'});
    Table(out, dir, "std::string_view", "kVehicleLengths", "vehicle_lengths.txt", {'s'});
    Table(out, dir, "std::string_view", "kVehicleKinds", "vehicle_kinds.txt", {'s'});
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) throw Failure(std::string(argv[2]) + ": cannot write");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GenRefData: %s\n", e.what());
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
