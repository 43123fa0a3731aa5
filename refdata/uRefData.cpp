/*
 * Serves the generated reference tables by code. Provinces, cities and aliases are kept strictly
 * ascending by code, and counties in non-decreasing city order. Every look-up runs one shared
 * binary search. City codes first pass through the alias table, so an alias resolves to its
 * target's row. A city's Region divided by 100 gives its province code. The list fillers copy rows
 * into a TRefList. Compile-time checks make sure the generated data meets the order and
 * cross-reference rules the searches depend on.
 */
#include "refdata/uRefData.h"

#include <cstddef>
#include <iterator>
#include <limits>

namespace {

// kProvinces, kCities, kCityCodeAliases, kCounties, kGoodsKinds,
// kVehicleLengths, kVehicleKinds: generated from resources/refdata.
#include "refdata/uRefDataTables.inc"

// The search every look-up shares: Low is the match when found, else the
// insertion point. Keys are compared, never subtracted, so codes from the
// wire at the ends of the int32 range cannot overflow.
template <class Row, class Key>
constexpr bool Search(std::span<const Row> table, int32_t wanted, Key key, int& index) {
  int low = 0;
  // For an empty span, high is -1 and the loop is skipped, so the result is false with index 0.
  int high = static_cast<int>(table.size()) - 1;
  bool found = false;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int32_t k = key(table[mid]);
    if (k < wanted) {
      low = mid + 1;
    } else {
      high = mid - 1;
      // A match ends the loop at once, because high falls below the new low. With duplicate keys,
      // any matching row may be returned: keys {5,5,5} with wanted 5 give index 1. When there is
      // no match, low ends at the first larger key: keys {3,5,5,7} with wanted 6 end at index 3.
      if (k == wanted) {
        found = true;
        low = mid;
      }
    }
  }
  index = low;
  return found;
}

constexpr auto kProvinceCode = [](const TProvinceInformation& r) { return r.Code; };
constexpr auto kCityCode = [](const TCityInformation& r) { return r.Code; };
constexpr auto kAliasCode = [](const TCityCodeAlias& r) { return r.Code; };
constexpr auto kCountyCity = [](const TCountyInformation& r) { return r.City; };

template <class Row, class Key>
constexpr bool Contains(std::span<const Row> table, int32_t wanted, Key key) {
  int index = 0;
  return Search(table, wanted, key, index);
}

template <class Row, class Key>
constexpr bool StrictlyIncreasing(std::span<const Row> table, Key key) {
  for (size_t i = 1; i < table.size(); ++i)
    if (!(key(table[i - 1]) < key(table[i]))) return false;
  return true;
}

// What the searches rely on, checked when the tables are compiled.
constexpr bool TablesAreConsistent() {
  const std::span<const TProvinceInformation> provinces(kProvinces);
  const std::span<const TCityInformation> cities(kCities);
  const std::span<const TCityCodeAlias> aliases(kCityCodeAliases);
  const std::span<const TCountyInformation> counties(kCounties);
  // Search needs ascending keys. Strict order here also means each province, city or alias code
  // appears only once.
  if (!StrictlyIncreasing(provinces, kProvinceCode) || !StrictlyIncreasing(cities, kCityCode) ||
      !StrictlyIncreasing(aliases, kAliasCode))
    return false;
  // A city row's Region divided by 100 must name a province, so Region 3201 must have province 32.
  for (const TCityInformation& c : cities)
    if (c.Name.empty() || !Contains(provinces, c.Region / 100, kProvinceCode)) return false;
  // An alias names a city of the table, and no city row hides behind one.
  for (const TCityCodeAlias& a : aliases)
    if (!Contains(cities, a.Target, kCityCode) || Contains(cities, a.Code, kCityCode)) return false;
  for (size_t i = 0; i < counties.size(); ++i) {
    if (counties[i].Name.empty() || !Contains(cities, counties[i].City, kCityCode)) return false;
    // Counties may repeat a city, so they only need non-decreasing order.
    if (i > 0 && counties[i].City < counties[i - 1].City) return false;
  }
  return true;
}
static_assert(TablesAreConsistent(), "resources/refdata: a table is out of order or names an unknown code");
// Search uses int indices.
static_assert(std::size(kCities) < static_cast<size_t>(std::numeric_limits<int>::max()));

// Goes through FindCity, so alias codes find their target's row.
const TCityInformation* City(int32_t code) {
  int index = 0;
  return FindCity(code, index) ? &kCities[index] : nullptr;
}

}  // namespace

std::span<const TProvinceInformation> ProvinceTable() {
  return kProvinces;
}
std::span<const TCityInformation> CityTable() {
  return kCities;
}
std::span<const TCityCodeAlias> CityCodeAliases() {
  return kCityCodeAliases;
}
std::span<const TCountyInformation> CountyTable() {
  return kCounties;
}
std::span<const std::string_view> GoodsKinds() {
  return kGoodsKinds;
}
std::span<const std::string_view> VehicleLengths() {
  return kVehicleLengths;
}
std::span<const std::string_view> VehicleKinds() {
  return kVehicleKinds;
}

// Codes that are not aliases, including 0 and unknown codes, come back unchanged.
int32_t CanonicalCityCode(int32_t code) {
  int index = 0;
  return Search(std::span<const TCityCodeAlias>(kCityCodeAliases), code, kAliasCode, index)
             ? kCityCodeAliases[index].Target
             : code;
}

// When there is no match, index is the insertion point of the canonical code, not of the code
// passed in.
bool FindCity(int32_t code, int& index) {
  return Search(std::span<const TCityInformation>(kCities), CanonicalCityCode(code), kCityCode, index);
}

bool FindProvince(int32_t code, int& index) {
  return Search(std::span<const TProvinceInformation>(kProvinces), code, kProvinceCode, index);
}

bool FindCounty(int32_t city, int& index) {
  return Search(std::span<const TCountyInformation>(kCounties), city, kCountyCity, index);
}

std::string_view CityName(int32_t code) {
  const TCityInformation* city = City(code);
  return city ? city->Name : std::string_view();
}

// Gives 0 for an unknown city.
int32_t ProvinceOfCity(int32_t code) {
  const TCityInformation* city = City(code);
  return city ? city->Region / 100 : 0;
}

std::string_view ProvinceName(int32_t code) {
  int index = 0;
  // ProvinceOfCity gives 0 for an unknown city, and no province has number 0.
  return FindProvince(ProvinceOfCity(code), index) ? kProvinces[index].Name : std::string_view();
}

std::string AreaCode(int32_t code) {
  const TCityInformation* city = City(code);
  // An Area of 0 means the city has no area code, which gives an empty string.
  if (!city || city->Area == 0) return {};
  // A leading zero is added, so Area 21 gives "021".
  return "0" + std::to_string(city->Area);
}

void FillProvinces(TRefList& list) {
  list.clear();
  list.reserve(std::size(kProvinces));
  for (const TProvinceInformation& p : kProvinces) list.push_back({std::string(p.Name), p.Code});
}

// Scans the whole city table in order. With skipRepeats, a row is dropped when its code equals the
// last one added.
void FillCities(int32_t province, TRefList& list, bool skipRepeats) {
  list.clear();
  for (const TCityInformation& c : kCities) {
    if (c.Region / 100 != province) continue;
    if (skipRepeats && !list.empty() && list.back().Code == c.Code) continue;
    list.push_back({std::string(c.Name), c.Code});
  }
}

void FillCounties(int32_t city, TRefList& list) {
  list.clear();
  int index = 0;
  // Search may land on any of the city's rows. The loop steps back to the first of them, and then
  // everything is collected forward until the city changes. Counties carry code 0.
  if (!FindCounty(city, index)) return;
  while (index > 0 && kCounties[index - 1].City == city) --index;
  for (size_t i = index; i < std::size(kCounties) && kCounties[i].City == city; ++i)
    list.push_back({std::string(kCounties[i].Name), 0});
}
