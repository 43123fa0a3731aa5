// The exchange's reference data (a sample of the city table with provinces
// and telephone area codes) and the generator of the demo data set: the demo
// accounts and offers composed the way the client composes them.
//
// Everything here is deterministic for a seed value and a clock reading.
// Texts are UTF-8 in the tables and GBK in what the generator hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "exchange/ExchangeStore.h"

struct TExchangeCity {
  int32_t code;      // the program's city code (40000 and up)
  int32_t region;    // province * 100 + city
  int32_t area;      // telephone area code without its leading 0 (0: none)
  int32_t weight;    // share of the demo offers
  const char* name;  // UTF-8
};

// The sample of the city table, sorted by code.
std::span<const TExchangeCity> ExchangeCities();
// The city of a code, or nullptr.
const TExchangeCity* ExchangeFindCity(int32_t code);
// The province number of a city code (region div 100), or 0 when the sample
// does not hold the code.
int32_t ExchangeProvinceOf(int32_t code);

// The demo accounts, passwords in clear (AddUser keeps only their digests).
// Documented in exchange/README.md; the tests log in with them.
std::vector<TExchangeUser> ExchangeDemoUsers();

// One generated offer.
struct TExchangeSeedOffer {
  int64_t timeMs = 0;  // publication time, ascending from one offer to the next
  int32_t city = 0;    // the board it is published on
  int32_t category = 0;
  int32_t cityFrom = 0;
  int32_t cityTo = 0;
  int32_t state = 0;
  size_t publisher = 0;     // index into the accounts given to the generator
  std::string content;      // GBK
  std::string contentUtf8;  // the same text in UTF-8 (searched)
  std::string tel;          // GBK
};

// Generates Count offers published over the two days before NowMs by the
// accounts of Users that may publish, and hands each to Sink in time order.
void ExchangeDemoOffers(uint32_t seedValue, int64_t nowMs, int count, const std::vector<TExchangeUser>& users,
                        const std::function<void(const TExchangeSeedOffer&)>& sink);

// The number of demo offers the "demo" seed generates.
inline constexpr int kExchangeDemoOfferCount = 20000;
