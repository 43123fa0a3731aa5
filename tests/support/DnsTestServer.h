// A fake DNS server for tests: a UDP peer on a loopback address (127.0.0.x)
// and a fresh port that hands every query to the test's answer function and
// sends back what it returns. DnsReplyWriter builds well-formed replies with
// name compression; tests that need a malformed reply return raw bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackPeers.h"

namespace testsupport {

// The first question of a query, as the server understood it.
struct DnsTestQuery {
  uint16_t Id = 0;
  uint16_t Flags = 0;
  uint16_t QDCount = 0;
  std::string Name;  // dotted, no trailing dot
  uint16_t Type = 0;
  uint16_t Class = 0;
  std::string Question;  // the raw question section (every question)
  std::string Raw;       // the whole datagram
};

// Reads the header and first question of a query; nullopt when it is not one.
std::optional<DnsTestQuery> ParseDnsTestQuery(const std::string& datagram);

// A reply to Query: its Id, QR and RD (copied) set, RA set, RCode as given,
// its question section copied, then the records added. Owner names and names
// inside RDATA are compressed against every name written before.
class DnsReplyWriter {
 public:
  explicit DnsReplyWriter(const DnsTestQuery& query, uint16_t rcode = 0);

  DnsReplyWriter& A(const std::string& name, const std::string& dotted, uint32_t ttl = 300);
  DnsReplyWriter& Cname(const std::string& name, const std::string& target, uint32_t ttl = 300);
  DnsReplyWriter& Ns(const std::string& name, const std::string& host, uint32_t ttl = 300);
  DnsReplyWriter& Ptr(const std::string& name, const std::string& host, uint32_t ttl = 300);
  DnsReplyWriter& Mx(const std::string& name, uint16_t preference, const std::string& exchange,
                     uint32_t ttl = 300);
  DnsReplyWriter& Txt(const std::string& name, const std::vector<std::string>& strings, uint32_t ttl = 300);
  DnsReplyWriter& Soa(const std::string& name, const std::string& mname, const std::string& rname,
                      uint32_t serial, uint32_t refresh, uint32_t retry, uint32_t expire, uint32_t minimum,
                      uint32_t ttl = 300);
  // Any TYPE with raw RDATA.
  DnsReplyWriter& Raw(const std::string& name, uint16_t type, const std::string& rdata, uint32_t ttl = 300);
  // Records added after this count as authority (NSCOUNT), then additional.
  DnsReplyWriter& Authority();
  DnsReplyWriter& Additional();

  std::string Bytes() const;

 private:
  enum class Section { Answer, Authority, Additional };
  // Appends Name at the end of Buffer (whose first byte is at reply offset
  // Base), compressed against the names written so far.
  void WriteName(std::string& buffer, size_t base, const std::string& name);
  // Starts a record: owner name, TYPE, CLASS IN, TTL; RDATA follows with its length.
  DnsReplyWriter& Record(const std::string& name, uint16_t type, uint32_t ttl,
                         const std::function<void(std::string&, size_t)>& rdata);

  std::string bytes_;
  uint16_t counts_[3] = {0, 0, 0};
  Section section_ = Section::Answer;
  std::map<std::string, size_t> written_;  // name suffix -> its offset
};

// The server. Answer returns the reply datagram, or nullopt to stay silent;
// datagrams that are not queries are given to Answer with an empty query.
class DnsTestServer {
 public:
  using Answer = std::function<std::optional<std::string>(const DnsTestQuery& query)>;

  explicit DnsTestServer(Answer answer, std::string addr = "127.0.0.2");

  const std::string& Addr() const { return peer_.Addr(); }
  uint16_t Port() const { return peer_.Port(); }
  // The queries received so far, parsed (raw datagrams in Raw).
  std::vector<DnsTestQuery> Queries() const;
  bool WaitForQueries(size_t n, int timeoutMs) { return peer_.WaitForDatagrams(n, timeoutMs); }

 private:
  Answer answer_;
  UdpTestPeer peer_;
};

}  // namespace testsupport
