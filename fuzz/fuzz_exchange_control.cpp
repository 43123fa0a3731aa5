// The local exchange's control lines (the loopback control port): any text,
// line by line, is answered with lines that end in "ok" or "error: ...", and
// the fault switches it leaves behind print back as valid switches.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/ExchangeServer.h"
#include "exchange/ExchangeStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<TExchangeStore> store =
      std::make_unique<TExchangeStore>(TExchangeStoreOptions());
  static const std::unique_ptr<TExchangeServer> server = [] {
    TExchangeServerOptions o;
    o.Addresses = {"127.0.0.2", "127.0.0.3"};
    o.Log = [](std::string_view) {};
    return std::make_unique<TExchangeServer>(*store, o);  // never started: no socket is opened
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    // The control port reads lines of at most 512 bytes.
    const std::string_view line = text.substr(0, std::min<size_t>(end, 512));
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::string reply = server->Control(line);
    if (reply.empty() || reply.back() != '\n') std::abort();
    const size_t last = reply.rfind('\n', reply.size() - 2);
    const std::string_view tail = std::string_view(reply).substr(last == std::string::npos ? 0 : last + 1);
    if (tail != "ok\n" && tail.rfind("error: ", 0) != 0) std::abort();
  }
  for (const char* addr : {"127.0.0.2", "127.0.0.3"}) {
    // What the switches print must read back as the same switches.
    const TExchangeFaults f = server->Faults(addr);
    TExchangeFaults again;
    std::string printed = f.ToText();
    for (size_t pos = 0; pos <= printed.size();) {
      size_t sp = printed.find(' ', pos);
      if (sp == std::string::npos) sp = printed.size();
      ApplyFaultSwitch(std::string_view(printed).substr(pos, sp - pos), again);
      pos = sp + 1;
    }
    if (!(again == f)) std::abort();
  }
  server->SetFaults("", {});
  return 0;
}
