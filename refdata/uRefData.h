// Reference data the program is built with: provinces, cities (the program's
// own city codes with their administrative region and telephone area code),
// the old city codes that messages may still carry, counties, and the word
// lists of goods kinds, vehicle lengths and vehicle kinds; and the look-ups
// the rest of the program uses on them.
//
// The tables are generated at build time from resources/refdata/*.txt into
// constant arrays (constant-initialised: nothing is loaded or allocated at
// start-up). Each table is sorted by the key it is searched on; the build
// fails when a data file breaks an order or a cross-reference.
//
// Encoding: every name here is display text, UTF-8, like everything shown on
// screen. City names, province names and pick-list words end up in captions,
// labels and status lines; where one becomes part of a wire text (the
// composed offer) the composing code converts the whole text with
// Utf8ToGbk, as it does for typed text. Only city codes travel on the wire.
//
// All functions are pure, thread-safe and never throw (except std::bad_alloc
// from the Fill functions). The look-ups are binary searches over the
// constant arrays and allocate nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TProvinceInformation {
  int32_t Code;           // province number (two digits of the administrative division)
  std::string_view Name;  // UTF-8
};

struct TCityInformation {
  int32_t Code;           // the program's city code (40000 and up)
  std::string_view Name;  // UTF-8
  int32_t Region;         // province * 100 + city of the administrative division
  int32_t Area;           // telephone area code without its leading 0; 0 = none
};

struct TCountyInformation {
  std::string_view Name;  // UTF-8
  int32_t City;           // code of the city the county belongs to
};

// An old city code and the city of the table it stands for.
struct TCityCodeAlias {
  int32_t Code;
  int32_t Target;
};

// One entry of a pick list: the text shown (UTF-8) and, for provinces and
// cities, the code it stands for (0 for counties and words).
struct TRefEntry {
  std::string Text;
  int32_t Code = 0;

  friend bool operator==(const TRefEntry&, const TRefEntry&) = default;
};
using TRefList = std::vector<TRefEntry>;

// The tables, in table order. Provinces and cities are sorted by Code with
// no repeats, aliases by Code, counties by City (the rows of one city in
// display order).
std::span<const TProvinceInformation> ProvinceTable();
std::span<const TCityInformation> CityTable();
std::span<const TCityCodeAlias> CityCodeAliases();
std::span<const TCountyInformation> CountyTable();

// The word lists, in display order.
std::span<const std::string_view> GoodsKinds();
std::span<const std::string_view> VehicleLengths();
std::span<const std::string_view> VehicleKinds();

// The city an old code stands for; any other code is returned unchanged.
int32_t CanonicalCityCode(int32_t code);

// Binary searches. On success index is the matching row; otherwise it is the
// row before which the key would be inserted (0 .. table size).
// FindCity searches for CanonicalCityCode(code).
bool FindCity(int32_t code, int& index);
bool FindProvince(int32_t code, int& index);
// index is some row of that city, not necessarily its first.
bool FindCounty(int32_t city, int& index);

// The city's name; empty for an unknown code. Old codes are resolved.
std::string_view CityName(int32_t code);
// The province number of a city (its Region div 100); 0 for an unknown code.
int32_t ProvinceOfCity(int32_t code);
// The name of the province of a CITY code (not of a province number);
// empty for an unknown city.
std::string_view ProvinceName(int32_t code);
// "0" followed by the city's area code ("0349"); empty when the city is
// unknown or has no area code.
std::string AreaCode(int32_t code);

// Clears list, then adds every province in table order with its code.
void FillProvinces(TRefList& list);
// Clears list, then adds, in table order, every city of the province with its
// code. With skipRepeats a city whose code equals the entry added just before
// is left out.
void FillCities(int32_t province, TRefList& list, bool skipRepeats);
// Clears list, then adds the city's counties in display order (Code 0); a
// city without counties leaves it empty.
void FillCounties(int32_t city, TRefList& list);
