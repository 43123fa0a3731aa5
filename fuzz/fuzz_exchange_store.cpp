// The local exchange's store under hostile requests: any sequence of request
// bodies on one connection, optionally after a login, must be answered (or
// refused) with a response that writes itself, and never crash the store.
//
// Input: a flags byte (bit 0: log in as the demo account "fast" first), then
// records of [selector][UInt16 length, little-endian][body]; the selector
// picks the catalogue entry, a body cut short by the input's end is used as
// it is. One demo store serves every input.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/ExchangeStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<TExchangeStore> store = [] {
    TExchangeStoreOptions o;
    o.seed = "demo";
    o.farmAddresses = {"127.0.0.2", "127.0.0.3"};
    return std::make_unique<TExchangeStore>(o);
  }();
  if (size == 0) return 0;
  TExchangeSession session;
  session.localAddress = "127.0.0.2";
  std::string log;
  if (data[0] & 1) {
    TMPLogin03Request login;
    login.UserName = "fast";
    login.Password = "fast123";
    store->Handle(session, login, log);
  }
  const auto catalogue = MPCatalogue();
  size_t at = 1;
  while (at + 3 <= size) {
    const TMPCatalogueEntry& entry = catalogue[data[at] % catalogue.size()];
    const size_t length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    const size_t n = std::min(length, size - at);
    const std::string_view body(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    auto request = entry.NewRequest();
    try {
      request->LoadFromString(body);
    } catch (const Exception&) {
      continue;  // the network side closes the connection on a body it cannot read
    }
    auto response = store->Handle(session, *request, log);
    (void)response->SaveToString();
  }
  return 0;
}
