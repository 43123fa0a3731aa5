// Reference tables and their look-ups: sizes and orders the searches rely on,
// sample rows, the compiled tables against the data files, city, province
// and area-code look-ups with old and unknown codes, and the pick-list fills.
#include "refdata/uRefData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace {

// Extreme codes check that look-ups and fills handle out-of-range input without failing.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Collects the display texts so a fill can be compared with a plain list of names.
std::vector<std::string> Texts(const TRefList& list) {
  std::vector<std::string> texts;
  for (const TRefEntry& e : list) texts.push_back(e.Text);
  return texts;
}

// Copies the views into strings so gtest can compare them with a vector of strings.
std::vector<std::string> Words(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

// The counts pin the tables. For example, 337 of the 384 cities have counties, so 47 cities give
// an empty county list.
TEST(RefDataTables, Sizes) {
  EXPECT_EQ(ProvinceTable().size(), 34u);
  EXPECT_EQ(CityTable().size(), 384u);
  EXPECT_EQ(CityCodeAliases().size(), 15u);
  EXPECT_EQ(CountyTable().size(), 2884u);
  std::set<int32_t> countyCities;
  for (const TCountyInformation& c : CountyTable()) countyCities.insert(c.City);
  EXPECT_EQ(countyCities.size(), 337u);
  EXPECT_EQ(GoodsKinds().size(), 73u);
  EXPECT_EQ(VehicleLengths().size(), 22u);
  EXPECT_EQ(VehicleKinds().size(), 28u);
}

// adjacent_find with !(a < b) stops at the first pair that is not strictly ascending. Finding none
// means the keys are strictly increasing with no duplicates, which the binary searches need:
// 40000, 40001 passes, while 40001, 40001 fails.
TEST(RefDataTables, OrdersTheSearchesRelyOn) {
  auto strictly = [](auto table, auto key) {
    return std::adjacent_find(table.begin(), table.end(), [&](const auto& a, const auto& b) {
             return !(key(a) < key(b));
           }) == table.end();
  };
  EXPECT_TRUE(strictly(ProvinceTable(), [](const auto& r) { return r.Code; }));
  EXPECT_TRUE(strictly(CityTable(), [](const auto& r) { return r.Code; }));
  EXPECT_TRUE(strictly(CityCodeAliases(), [](const auto& r) { return r.Code; }));
  // Counties only need the city code to be non-decreasing, since many rows share one city.
  EXPECT_TRUE(std::ranges::is_sorted(CountyTable(), {}, &TCountyInformation::City));
  // The counties of one city are one run: no city comes back after another.
  std::set<int32_t> closed;
  // A city is closed when the next row belongs to another city; meeting a closed city again fails
  // at that row index.
  for (size_t i = 0; i < CountyTable().size(); ++i) {
    const int32_t city = CountyTable()[i].City;
    ASSERT_FALSE(closed.count(city)) << i;
    if (i + 1 < CountyTable().size() && CountyTable()[i + 1].City != city) closed.insert(city);
  }
  // Region / 100 is the province number, for example 1406 gives 14, and every city's province must
  // exist in the province table.
  for (const TCityInformation& c : CityTable()) {
    int index = -1;
    EXPECT_TRUE(FindProvince(c.Region / 100, index)) << c.Code;
  }
}

TEST(RefDataTables, SampleRows) {
  struct City {
    size_t row;
    int32_t code;
    const char* name;
    int32_t region, area;
  };
  const std::span<const TCityInformation> cities = CityTable();
  // The rows checked are the first two and the last two; row 383 holds 88888, the highest code.
  for (const City& c : {City{0, 40000, "朔州", 1406, 349}, City{1, 40001, "石家庄", 1301, 311},
                        City{383, 88888, "总部", 4499, 755}, City{382, 45122, "神木", 6108, 912}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(cities[c.row].Code, c.code);
    EXPECT_EQ(cities[c.row].Name, c.name);
    EXPECT_EQ(cities[c.row].Region, c.region);
    EXPECT_EQ(cities[c.row].Area, c.area);
  }
  // These rows are reached through FindCity, whose index then reads the table. 伊犁 has area 0, and
  // 40335 and 45110 share region 5001 and area 23.
  for (const City& c :
       {City{0, 40027, "沈阳", 2101, 24}, City{0, 40126, "青岛", 3702, 532}, City{0, 40327, "伊犁", 6540, 0},
        City{0, 40335, "重庆", 5001, 23}, City{0, 40443, "北京", 1101, 10}, City{0, 40552, "台湾", 7100, 886},
        City{0, 45079, "甘南藏族自治州", 6230, 941}, City{0, 45110, "万州", 5001, 23}}) {
    SCOPED_TRACE(c.code);
    int index = -1;
    ASSERT_TRUE(FindCity(c.code, index));
    EXPECT_EQ(cities[index].Name, c.name);
    EXPECT_EQ(cities[index].Region, c.region);
    EXPECT_EQ(cities[index].Area, c.area);
  }

  struct Province {
    size_t row;
    int32_t code;
    const char* name;
  };
  for (const Province& p : {Province{0, 11, "北京"}, Province{4, 15, "内蒙古"}, Province{18, 44, "广东"},
                            Province{30, 65, "新疆"}, Province{31, 71, "台湾"}, Province{33, 82, "澳门"}}) {
    EXPECT_EQ(ProvinceTable()[p.row].Code, p.code);
    EXPECT_EQ(ProvinceTable()[p.row].Name, p.name);
  }

  // The first county belongs to the first city code, 40000, and the last to 45103.
  EXPECT_EQ(CountyTable().front().City, 40000);
  EXPECT_EQ(CountyTable().front().Name, "朔城");
  EXPECT_EQ(CountyTable().back().City, 45103);
  EXPECT_EQ(CountyTable().back().Name, "太阳庙");

  EXPECT_EQ(GoodsKinds().front(), "整车");
  EXPECT_EQ(GoodsKinds()[32], "石油及制品");
  EXPECT_EQ(GoodsKinds().back(), "柿子");
  EXPECT_EQ(Words(VehicleLengths().first(6)),
            (std::vector<std::string>{"4米", "4.2米", "4.3米", "4.5米", "4.8米", "5米"}));
  EXPECT_EQ(VehicleLengths().back(), "13米");
  EXPECT_EQ(VehicleKinds().front(), "挂车");
  EXPECT_EQ(VehicleKinds()[7], "前四后八车");
  EXPECT_EQ(VehicleKinds().back(), "拉小车的车");
}

// The compiled tables hold exactly the rows of the data files, in order.
class RefDataFiles : public ::testing::Test {
 protected:
  // Reads a tab-separated file, skipping empty lines and lines starting with '#'. A missing
  // variable records a failure and returns no rows, so each comparison fails too. Splitting with
  // getline keeps an empty field between two tabs but none after a trailing tab.
  static std::vector<std::vector<std::string>> Rows(const char* name) {
    const char* root = std::getenv("WMQPT_SOURCE_DIR");
    if (!root) {
      ADD_FAILURE() << "WMQPT_SOURCE_DIR is not set (run through ctest)";
      return {};
    }
    std::ifstream in(std::string(root) + "/resources/refdata/" + name);
    // A file that fails to open records a failure and still returns an empty row list.
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
      rows.push_back(fields);
    }
    return rows;
  }
  using R = std::vector<std::string>;
};

TEST_F(RefDataFiles, MatchCompiledTables) {
  std::vector<R> rows;
  // Numbers go through to_string, so the data files must write them without leading zeros or
  // signs.
  for (const auto& p : ProvinceTable()) rows.push_back({std::to_string(p.Code), std::string(p.Name)});
  EXPECT_EQ(rows, Rows("provinces.txt"));
  rows.clear();
  for (const auto& c : CityTable())
    rows.push_back(
        {std::to_string(c.Code), std::string(c.Name), std::to_string(c.Region), std::to_string(c.Area)});
  EXPECT_EQ(rows, Rows("cities.txt"));
  rows.clear();
  for (const auto& a : CityCodeAliases()) rows.push_back({std::to_string(a.Code), std::to_string(a.Target)});
  EXPECT_EQ(rows, Rows("aliases.txt"));
  rows.clear();
  for (const auto& c : CountyTable()) rows.push_back({std::to_string(c.City), std::string(c.Name)});
  EXPECT_EQ(rows, Rows("counties.txt"));
  // Word lists compare as one field per row.
  for (auto [words, file] :
       {std::pair{GoodsKinds(), "goods.txt"}, std::pair{VehicleLengths(), "vehicle_lengths.txt"},
        std::pair{VehicleKinds(), "vehicle_kinds.txt"}}) {
    rows.clear();
    for (std::string_view w : words) rows.push_back({std::string(w)});
    EXPECT_EQ(rows, Rows(file)) << file;
  }
}

TEST(RefDataLookups, CityProvinceAndAreaCode) {
  struct Case {
    int32_t code;
    const char* city;
    int32_t province;
    const char* provinceName;
    const char* area;
  };
  // Area codes are padded with a leading 0 (349 gives "0349", 24 gives "024"), and 0 gives an
  // empty string. Old codes show the row they resolve to, and unknown codes give empty names and
  // province 0.
  for (const Case& c : {
           Case{40000, "朔州", 14, "山西", "0349"},
           Case{40001, "石家庄", 13, "河北", "0311"},
           Case{40027, "沈阳", 21, "辽宁", "024"},     // two-digit area code
           Case{40327, "伊犁", 65, "新疆", ""},        // area code 0
           Case{45116, "青岛", 37, "山东", "0532"},    // old code of 40126
           Case{40047, "延边", 22, "吉林", "0433"},    // old code of 40042
           Case{45123, "伊春", 23, "黑龙江", "0458"},  // old code, not itself a row
           Case{88888, "总部", 44, "广东", "0755"},    // last row
           Case{40019, "", 0, "", ""},                 // gap in the codes
           Case{39999, "", 0, "", ""},
           Case{88889, "", 0, "", ""},
           Case{0, "", 0, "", ""},
           Case{44, "", 0, "", ""},  // a province number is not a city
           Case{-40000, "", 0, "", ""},
           Case{kMin, "", 0, "", ""},
           Case{kMax, "", 0, "", ""},
       }) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CityName(c.code), c.city);
    EXPECT_EQ(ProvinceOfCity(c.code), c.province);
    // ProvinceName takes a city code, not a province code, as the 44 case shows.
    EXPECT_EQ(ProvinceName(c.code), c.provinceName);
    EXPECT_EQ(AreaCode(c.code), c.area);
  }
}

TEST(RefDataLookups, AliasesResolve) {
  // Each alias must resolve through CanonicalCityCode, and FindCity must land on the target's row,
  // so a name always comes back.
  for (const TCityCodeAlias& a : CityCodeAliases()) {
    SCOPED_TRACE(a.Code);
    EXPECT_EQ(CanonicalCityCode(a.Code), a.Target);
    int index = -1;
    ASSERT_TRUE(FindCity(a.Code, index));
    EXPECT_EQ(CityTable()[index].Code, a.Target);
    EXPECT_FALSE(CityName(a.Code).empty());
  }
  EXPECT_EQ(CanonicalCityCode(45065), 40042);
  EXPECT_EQ(CanonicalCityCode(45105), 40333);
  EXPECT_EQ(CanonicalCityCode(45120), 40037);
  // Codes that are not aliases, including unknown and extreme ones, pass through unchanged.
  for (int32_t code : {40042, 40126, 45109, 45110, 45112, 45115, 0, kMin, kMax})
    EXPECT_EQ(CanonicalCityCode(code), code);
  // Each canonical code must find its own row, compared by address.
  for (const TCityInformation& c : CityTable()) {
    int index = -1;
    ASSERT_TRUE(FindCity(c.Code, index));
    EXPECT_EQ(&CityTable()[index], &c);
  }
}

// A missing key gives the row before which it would go.
TEST(RefDataLookups, InsertionPointWhenNotFound) {
  struct Case {
    int32_t code;
    int city, province;
  };
  const int cities = static_cast<int>(CityTable().size());
  // For example, 40019 falls after row 18 and so gives 19, 45124 gives 383 because only 88888 is
  // above it, and kMax gives the table size. For provinces, every code above the last one gives
  // 34.
  for (const Case& c : {Case{kMin, 0, 0}, Case{0, 0, 0}, Case{12, 0, 1}, Case{40019, 19, 34},
                        Case{45124, 383, 34}, Case{88887, 383, 34}, Case{kMax, cities, 34}}) {
    SCOPED_TRACE(c.code);
    int index = -1;
    EXPECT_FALSE(FindCity(c.code, index));
    EXPECT_EQ(index, c.city);
    // 12 is itself a province code, so it is checked below as a hit at row 1.
    if (c.code == 12) continue;
    EXPECT_FALSE(FindProvince(c.code, index));
    EXPECT_EQ(index, c.province);
  }
  int index = -1;
  EXPECT_TRUE(FindProvince(12, index));
  EXPECT_EQ(index, 1);
  // 39999 lies before the first county city and gives 0; 88888 lies after the last one, 45103, and
  // gives the table size.
  EXPECT_FALSE(FindCounty(39999, index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(FindCounty(88888, index));
  EXPECT_EQ(index, static_cast<int>(CountyTable().size()));
  // The found index may be any row of the city's run, so only its city is checked.
  ASSERT_TRUE(FindCounty(40001, index));
  EXPECT_EQ(CountyTable()[index].City, 40001);
}

TEST(RefDataFill, Provinces) {
  // The stale entry shows that a fill replaces the list rather than appending.
  TRefList list{{"stale", 1}};
  FillProvinces(list);
  ASSERT_EQ(list.size(), ProvinceTable().size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Text, ProvinceTable()[i].Name);
    EXPECT_EQ(list[i].Code, ProvinceTable()[i].Code);
  }
}

TEST(RefDataFill, Cities) {
  TRefList list{{"stale", 1}};
  // Under province 44 with true, the 24 cities come in code order, ending with 88888.
  FillCities(44, list, true);
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(list.front(), (TRefEntry{"广州", 40192}));
  EXPECT_EQ(list[5], (TRefEntry{"深圳", 40197}));
  EXPECT_EQ(list.back(), (TRefEntry{"总部", 88888}));
  EXPECT_TRUE(std::ranges::is_sorted(list, {}, &TRefEntry::Code));

  FillCities(14, list, false);
  EXPECT_EQ(list.front(), (TRefEntry{"朔州", 40000}));
  EXPECT_EQ(list.size(), 12u);
  EXPECT_EQ(list.back(), (TRefEntry{"榆次", 45064}));

  // Every city appears under its province exactly once.
  size_t total = 0;
  for (const TProvinceInformation& p : ProvinceTable()) {
    // With true, the per-province totals add up to the whole city table, so each city is listed
    // once.
    FillCities(p.Code, list, true);
    for (const TRefEntry& e : list) EXPECT_EQ(ProvinceOfCity(e.Code), p.Code) << e.Code;
    total += list.size();
  }
  EXPECT_EQ(total, CityTable().size());

  // Codes that name no province give an empty list.
  for (int32_t none : {0, 16, 99, kMin, kMax}) {
    FillCities(none, list, true);
    EXPECT_TRUE(list.empty()) << none;
  }
}

TEST(RefDataFill, Counties) {
  TRefList list{{"stale", 1}};
  // County entries carry code 0 and follow the table's row order.
  FillCounties(40000, list);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"朔城", "山阴", "怀仁", "平鲁", "应县", "右玉"}));
  EXPECT_TRUE(std::ranges::all_of(list, [](const TRefEntry& e) { return e.Code == 0; }));
  FillCounties(45103, list);  // the last group
  EXPECT_EQ(Texts(list),
            (std::vector<std::string>{"临河", "五原", "磴口", "乌拉特前旗", "乌拉特中旗", "乌拉特后旗",
                                      "杭锦后旗", "东神庙", "青山镇", "大佘太", "太阳庙"}));
  FillCounties(45078, list);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list.back().Text, "积石山保安族东乡族撒拉族自治");

  // Every city's counties are its whole run of rows, wherever the search lands.
  size_t total = 0;
  // Each fill is compared with a linear filter of the whole table.
  for (const TCityInformation& c : CityTable()) {
    FillCounties(c.Code, list);
    std::vector<std::string> expected;
    for (const TCountyInformation& k : CountyTable())
      if (k.City == c.Code) expected.emplace_back(k.Name);
    EXPECT_EQ(Texts(list), expected) << c.Code;
    total += list.size();
  }
  EXPECT_EQ(total, CountyTable().size());

  // Cities without counties, codes outside the table and old codes (not resolved here) give nothing.
  for (int32_t none : {40041, 40550, 88888, 40019, 0, 45116, kMin, kMax}) {
    list = {{"stale", 1}};
    FillCounties(none, list);
    EXPECT_TRUE(list.empty()) << none;
  }
}

}  // namespace
