/*
 * Turns the current entity's Boolean and count results into the library's exceptions, and carries
 * the socket handlers built on them, from socket creation to TCP and UDP sends and receives. Each
 * handler keeps the entity it found at construction and the one descriptor it holds. Every receive
 * with a time limit goes through WaitForData first. Its time-out and the peer-close exception
 * derive from EZRSocketSlient, so RecvFull can catch them alone. The free routines convert between
 * dotted IPv4 text and host-order numbers, and turn resolver configuration and kernel route table
 * text into comma-joined address lists.
 */
#include "zrnet/ZRSocketHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "zrbase/ZRTick.h"

namespace {

// Shared by the handler constructor and the free lookup routines, so each of them fails the same
// way, with EZRSocketNormal, instead of dereferencing a null entity.
TZRSocketEntity& RequireEntity() {
  TZRSocketEntity* e = CurrentSocketEntity();
  if (!e) throw EZRSocketNormal(Utf8ToGbk("Create时Socket实体未初始化"));
  return *e;
}

// errno is captured before anything else runs, so a call made on the way cannot replace it; with
// no entity installed, the captured value serves as the code.
int32_t LastErrorOfCurrentEntity() {
  int32_t saved = errno;
  TZRSocketEntity* e = CurrentSocketEntity();
  return e ? e->GetLastError() : saved;
}

// Fixed receive buffers of the string receives.
constexpr int32_t kTCPStringBuffer = 4096;
// With the POSIX entity, a datagram longer than this is cut by recvfrom and its extra bytes are
// lost.
constexpr int32_t kUDPStringBuffer = 512;

}  // namespace

// Never reads and answers -2 (kRecvWouldWait), which RecvBufferNoWait maps to 0, so its caller
// falls back to a waiting receive.
int32_t TZRSocketEntity::RecvNoWait(TSocket, void*, int32_t) {
  return kRecvWouldWait;
}

// ---------------------------------------------------------------------------
// Exceptions

std::string SysErrorMessage(int32_t errorCode) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  // A null text yields an empty message rather than a string built from null.
  std::string s = text ? text : "";
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  // The text follows the locale (UTF-8 on this platform); library messages are GBK.
  for (char c : s) {
    // Only text with a byte at or above 0x80 is converted; plain ASCII is already valid GBK and is
    // returned as it is.
    if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToGbk(s);
  }
  return s;
}

// Delegates, so the code is read once, at construction, right after the failing call and before
// any later call can change errno.
EZRSocketEntity::EZRSocketEntity(std::string_view operation)
    : EZRSocketEntity(operation, LastErrorOfCurrentEntity()) {}

namespace {
// Example: operation "Bind" and the system text for EADDRINUSE give "[Bind]Address already in
// use".
std::string EntityMessage(std::string_view operation, int32_t errorCode) {
  std::string m = "[";
  m.append(operation);
  m += ']';
  m += SysErrorMessage(errorCode);
  return m;
}
}  // namespace

// The raw code is kept beside the message, so ErrorCode returns it without any parsing of the
// text.
EZRSocketEntity::EZRSocketEntity(std::string_view operation, int32_t errorCode)
    : Exception(EntityMessage(operation, errorCode)), errorCode_(errorCode) {}

// Both silent exceptions derive from EZRSocketSlient, which RecvFull catches; every other failure
// passes through it.
EZRSocketClosed::EZRSocketClosed() : EZRSocketSlient(Utf8ToGbk("Recv时对方关闭连接")) {}

EZRSocketSelectTimeout::EZRSocketSelectTimeout() : EZRSocketSlient(Utf8ToGbk("Select时等待超时")) {}

// ---------------------------------------------------------------------------
// TZRSocketHandler

TZRSocketHandler::TZRSocketHandler() : entity_(&RequireEntity()) {}

// A failed close here is ignored, since CloseHandle returns false rather than raising.
TZRSocketHandler::~TZRSocketHandler() { CloseHandle(); }

// handle_ is assigned only after success, so a failing create leaves the previous value in place.
void TZRSocketHandler::CreateHandle() {
  TSocket h = entity_->CreateSocket(SocketType(), Protocol());
  if (h == kInvalidSocket) throw EZRSocketEntity("CreateHandle");
  handle_ = h;
}

bool TZRSocketHandler::CloseHandle() {
  if (handle_ == kInvalidSocket) return true;
  // On failure the handle is kept, so a later CloseHandle or the destructor calls CloseSocket on
  // the same descriptor again.
  bool ok = entity_->CloseSocket(handle_);
  if (ok) handle_ = kInvalidSocket;
  return ok;
}

// An unallocated handle (-1) goes straight to the entity; with the POSIX entity bind then fails
// with EBADF and this raises.
void TZRSocketHandler::Bind(const std::string& addr, uint16_t port) {
  if (!entity_->Bind(handle_, addr, port)) throw EZRSocketEntity("Bind");
}

void TZRSocketHandler::GetSockName(uint32_t& addr, uint16_t& port) {
  if (!entity_->GetSockName(handle_, addr, port)) throw EZRSocketEntity("GetSockName");
}

bool TZRSocketHandler::Shutdown() {
  // Shutdown follows the count convention: 0 is success, so -1 maps to false.
  return HandleAllocated() && Entity().Shutdown(handle_) == 0;
}

// Maps SelectRead's results: negative raises an error, 0 the time-out, positive returns; with -1
// the POSIX entity answers 1 without polling, so the following receive blocks with no limit.
void TZRSocketHandler::WaitForData(int32_t timeoutMs) {
  int32_t r = entity_->SelectRead(handle_, timeoutMs);
  if (r < 0) throw EZRSocketEntity("Select");
  if (r == 0) throw EZRSocketSelectTimeout();
}

// ---------------------------------------------------------------------------
// TCP handlers

bool TZRTCPHandler::SetNoDelay() { return Entity().SetNoDelay(Handle()); }

void TZRTCPHandler::Listen() {
  if (!Entity().Listen(Handle())) throw EZRSocketEntity("Listen");
}

// The accepted socket belongs to the caller; this handler keeps holding its listening socket.
TSocket TZRTCPHandler::Accept() {
  TSocket h = Entity().Accept(Handle());
  if (h == kInvalidSocket) throw EZRSocketEntity("Accept");
  return h;
}

void TZRTCPIOHandler::SendBuffer(const void* buffer, int32_t len) {
  // A negative length sends nothing; a zero length reaches SendAll, whose POSIX loop then does not
  // run and succeeds.
  if (len < 0) return;
  if (!Entity().SendAll(Handle(), buffer, len)) throw EZRSocketEntity("Send");
}

void TZRTCPIOHandler::SendString(std::string_view s) {
  SendBuffer(s.data(), static_cast<int32_t>(s.size()));
}

int32_t TZRTCPIOHandler::RecvBuffer(void* buffer, int32_t len, int32_t timeoutMs) {
  // A zero-length receive would read as "closed", a negative one as a huge size.
  if (len <= 0) return 0;
  // Waiting first bounds the time while the socket stays blocking; Recv then reads what poll
  // reported.
  WaitForData(timeoutMs);
  int32_t n = Entity().Recv(Handle(), buffer, len);
  // len is at least 1 here, so a 0 count can only mean the peer closed the connection.
  if (n == 0) throw EZRSocketClosed();
  if (n < 0) throw EZRSocketEntity("Recv");
  return n;
}

int32_t TZRTCPIOHandler::RecvBufferNoWait(void* buffer, int32_t len) {
  if (len <= 0) return 0;
  int32_t n = Entity().RecvNoWait(Handle(), buffer, len);
  // The would-wait answer maps to 0, which cannot be mistaken for a closed peer because that case
  // raises.
  if (n == TZRSocketEntity::kRecvWouldWait) return 0;
  if (n == 0) throw EZRSocketClosed();
  if (n < 0) throw EZRSocketEntity("Recv");
  return n;
}

std::string TZRTCPIOHandler::RecvString(int32_t timeoutMs) {
  // The string is sized to the whole buffer and then shrunk to the count; a 10-byte segment leaves
  // 10 characters.
  std::string s(kTCPStringBuffer, '\0');
  s.resize(static_cast<size_t>(RecvBuffer(s.data(), kTCPStringBuffer, timeoutMs)));
  return s;
}

int32_t TZRTCPIOHandler::RecvFull(void* buffer, int32_t len, int32_t timeoutMs) {
  char* p = static_cast<char*>(buffer);
  int32_t total = 0;
  // Only -1 means no limit: the ticks are then never read and remaining stays -1 for each wait.
  // Any other negative limit counts as already spent, so the loop ends before reading and 0 is
  // returned.
  const bool limited = timeoutMs != -1;
  uint32_t start = limited ? GetTickCount() : 0;
  // The limit covers the whole read: each wait gets what is left of it. A
  // remainder below zero means the time is up (it must not turn into -1,
  // "wait without limit").
  int64_t remaining = timeoutMs;
  try {
    while (len > 0) {
      // Example: limit 1000, a first read after 300 ms leaves 700, a second after 800 more leaves
      // -100, and the loop stops with the bytes received so far.
      if (limited && remaining < 0) break;
      int32_t n = RecvBuffer(p, len, static_cast<int32_t>(remaining));
      p += n;
      len -= n;
      total += n;
      if (limited) {
        uint32_t now = GetTickCount();
        // Measured from the previous reading each time, so remaining drops by the length of each
        // read alone.
        remaining -= TickDiff(now, start);
        start = now;
      }
    }
  } catch (const EZRSocketSlient&) {
    // Time-out or closed peer: the caller gets what arrived.
  }
  // The caller compares the total with its Len to learn whether the read completed.
  return total;
}

void TZRTCPClientHandler::Connect(const std::string& addr, uint16_t port, int32_t timeoutMs) {
  // The limit reaches the entity unchanged; any negative value means the system's own limit only.
  if (!Entity().Connect(Handle(), addr, port, timeoutMs)) throw EZRSocketEntity("Connect");
}

// ---------------------------------------------------------------------------
// UDP handlers

void TZRUDPIOHandler::SendTo(const void* buffer, int32_t len, uint32_t addr, uint16_t port) {
  // Unlike SendBuffer, a negative len is passed on; the POSIX entity sends it as an empty
  // datagram.
  if (!Entity().SendTo(Handle(), buffer, len, addr, port)) throw EZRSocketEntity("SendTo");
}

void TZRUDPIOHandler::SendToString(std::string_view s, uint32_t addr, uint16_t port) {
  SendTo(s.data(), static_cast<int32_t>(s.size()), addr, port);
}

int32_t TZRUDPIOHandler::RecvFrom(void* buffer, int32_t len, uint32_t& addr, uint16_t& port,
                                  int32_t timeoutMs) {
  WaitForData(timeoutMs);
  // Clamping a negative len to 0 still consumes one whole datagram; there is no 0 check after it,
  // because an empty datagram is valid.
  int32_t n = Entity().RecvFrom(Handle(), buffer, len < 0 ? 0 : len, addr, port);
  if (n < 0) throw EZRSocketEntity("RecvFrom");
  return n;
}

std::string TZRUDPIOHandler::RecvFromString(uint32_t& addr, uint16_t& port, int32_t timeoutMs) {
  // addr is cleared first, so a time-out or error leaves it 0; port is left as the caller passed
  // it.
  addr = 0;
  std::string s(kUDPStringBuffer, '\0');
  s.resize(static_cast<size_t>(RecvFrom(s.data(), kUDPStringBuffer, addr, port, timeoutMs)));
  return s;
}

std::string TZRUDPIOHandler::RecvString(int32_t timeoutMs) {
  uint32_t addr = 0;
  uint16_t port = 0;
  return RecvFromString(addr, port, timeoutMs);
}

// ---------------------------------------------------------------------------
// Free routines

bool IsIPv4Text(std::string_view s) {
  int dots = 0;
  bool groupHasDigit = false;
  for (char c : s) {
    if (c == '.') {
      if (!groupHasDigit) return false;
      ++dots;
      groupHasDigit = false;
    } else if (c >= '0' && c <= '9') {
      groupHasDigit = true;
    } else {
      return false;
    }
  }
  return dots == 3 && groupHasDigit;
}

uint32_t IPv4TextToLong(std::string_view s) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  int group = 0;
  int digits = 0;
  unsigned weight = 1;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A fourth digit or a fifth group stops the scan, and the groups to the left of the stop
      // stay 0.
      if (++digits > 3) break;
      bytes[group] = static_cast<uint8_t>(bytes[group] + (c - '0') * weight);
      weight *= 10;
    } else if (c == '.') {
      if (++group > 3) break;
      digits = 0;
      weight = 1;
    } else {
      break;
    }
  }
  return static_cast<uint32_t>(bytes[3]) << 24 | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[1]) << 8 | bytes[0];
}

std::string LongToIPv4Text(uint32_t value) {
  // value >> 24 needs no mask, since the shift leaves only the top byte.
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

uint32_t SwapLong(uint32_t value) {
  // Example: 0x0A000001 becomes 0x0100000A.
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

std::string ResolveHost(const std::string& name, bool all) { return RequireEntity().ResolveHost(name, all); }

std::string GetLocalAddresses() { return RequireEntity().GetLocalAddresses(); }

// With all false, the loop stops before the second entry; a count of 0 gives an empty text.
std::string JoinIPv4List(const uint32_t* addrs, size_t count, bool all) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (!all) break;
      list += ',';
    }
    list += LongToIPv4Text(addrs[i]);
  }
  return list;
}

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives empty text, which the parsers turn into an empty list.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void AppendToList(std::string& list, std::string_view item) {
  // Empty items are skipped, so the list never holds an empty entry between commas.
  if (item.empty()) return;
  if (!list.empty()) list += ',';
  list += item;
}

// Splits Line at blanks and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <typename F>
void ForEachLine(std::string_view text, F f) {
  // A trailing newline gives no empty last line, because the loop ends once the text is empty; an
  // empty line in the middle is passed on as an empty view.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string ParseResolvConf(std::string_view text) {
  std::string list;
  ForEachLine(text, [&](std::string_view line) {
    auto w = Words(line);
    // Only IPv4 servers count; comments start with '#' or ';'.
    if (w.size() >= 2 && w[0] == "nameserver" && IsIPv4Text(w[1])) {
      // Copied into a std::string, because inet_pton needs terminated text.
      std::string addr(w[1]);
      in_addr a{};
      // Listed in canonical form, whatever zeros the file wrote.
      if (inet_pton(AF_INET, addr.c_str(), &a) == 1) AppendToList(list, LongToIPv4Text(ntohl(a.s_addr)));
    }
  });
  return list;
}

std::string GetDNSServers(const std::string& resolvConfPath) { return ParseResolvConf(ReadWholeFile(resolvConfPath)); }

std::string ParseRouteTable(std::string_view text) {
  // The route flags for "up" and "uses a gateway".
  constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
  std::string list;
  bool header = true;
  ForEachLine(text, [&](std::string_view line) {
    // The first line names the columns and is skipped.
    if (header) {  // "Iface Destination Gateway Flags ..."
      header = false;
      return;
    }
    auto w = Words(line);
    // Iface, Destination, Gateway and Flags must all be present.
    if (w.size() < 4) return;
    // Accepts 1 to 8 hex digits of either case with no prefix; "0101A8C0" gives 0x0101A8C0.
    auto hex = [](std::string_view s, uint32_t& v) {
      if (s.empty() || s.size() > 8) return false;
      v = 0;
      for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
      }
      return true;
    };
    uint32_t dest = 0, gateway = 0, flags = 0;
    if (!hex(w[1], dest) || !hex(w[2], gateway) || !hex(w[3], flags)) return;
    // Keeps only default routes (destination 0) that are both up and through a gateway: flags 0003
    // pass, 0001 does not.
    if (dest != 0 || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) return;
    // The kernel prints the address as the machine word holding it in network order.
    in_addr a{};
    std::memcpy(&a.s_addr, &gateway, sizeof gateway);
    AppendToList(list, LongToIPv4Text(ntohl(a.s_addr)));
  });
  return list;
}

std::string GetGateways(const std::string& routeTablePath) { return ParseRouteTable(ReadWholeFile(routeTablePath)); }
