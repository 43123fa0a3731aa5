// The resolver against a fake DNS server on a loopback address: one datagram
// out, one back, parsed; errors and silence end in their exceptions.
#include "zrnet/ZRDNSResolver.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/DnsTestServer.h"
#include "tests/support/ExpectMessage.h"
#include "zrnet/ZRSocketHandler.h"

using testsupport::DnsReplyWriter;
using testsupport::DnsTestQuery;
using testsupport::ExpectMessage;
using testsupport::DnsTestServer;

namespace {

// Every wait for a reply in these tests is 300 ms.
constexpr int32_t kWaitMs = 300;

// A small zone: answers by the first question's name and type.
std::optional<std::string> Zone(const DnsTestQuery& q) {
  // Branches that build their own reply return early; the rest fall through to the writer made
  // here.
  DnsReplyWriter w(q);
  // Types 1, 15, 16, 6 and 12 are the DNS types A, MX, TXT, SOA and PTR.
  if (q.Name == "www.example.com" && q.Type == 1) {
    // A chain of two canonical names, then the addresses.
    w.Cname("www.example.com", "web.example.com")
        .Cname("web.example.com", "lb.cdn.example.com")
        .A("lb.cdn.example.com", "192.0.2.10")
        .A("lb.cdn.example.com", "192.0.2.11");
  } else if (q.Name == "example.com" && q.Type == 15) {
    w.Mx("example.com", 10, "mx1.example.com").Mx("example.com", 20, "mx2.example.com");
  } else if (q.Name == "example.com" && q.Type == 16) {
    w.Txt("example.com", {"v=spf1 -all", "second"});
  } else if (q.Name == "example.com" && q.Type == 6) {
    w.Soa("example.com", "ns.example.com", "hostmaster.example.com", 7, 1, 2, 3, 4);
  } else if (q.Name == "1.2.0.192.in-addr.arpa" && q.Type == 12) {
    w.Ptr(q.Name, "host.example.com");
  } else if (q.Name == "missing.example.com") {
    // Response codes 3 and 5 give the name-error and refused replies; the test checks the messages
    // they raise.
    return DnsReplyWriter(q, 3).Bytes();
  } else if (q.Name == "refused.example.com") {
    return DnsReplyWriter(q, 5).Bytes();
  } else if (q.Name == "other-id.example.com") {
    DnsTestQuery other = q;
    // The Id is one off from the query's, so the resolver must refuse the reply by its header.
    other.Id = static_cast<uint16_t>(q.Id + 1);
    return DnsReplyWriter(other).A(q.Name, "192.0.2.1").Bytes();
  } else if (q.Name == "tiny.example.com") {
    // Only the first four bytes of the query come back, which the resolver reports as "TimedOut".
    return q.Raw.substr(0, 4);
  } else if (q.Name == "loop.example.com") {
    // The answer's owner name points at itself.
    std::string reply = DnsReplyWriter(q).Bytes();
    // The offset where the answer will start; the pointer written below aims at that very offset.
    const size_t at = reply.size();
    // Byte 7 is the low byte of the answer count.
    reply[7] = 1;  // ANCOUNT 1
    // 0xC0 marks a compression pointer, and the offset's two bytes follow it.
    reply += std::string{static_cast<char>(0xC0 | at >> 8), static_cast<char>(at & 0xFF)};
    // Type 1, class 1, a TTL of 0 and an RDLENGTH of 0.
    reply += std::string("\0\1\0\1\0\0\0\0\0\0", 10);
    return reply;
  } else if (q.Name == "silent.example.com") {
    // With no reply the server sends nothing back.
    return std::nullopt;
  }
  return w.Bytes();
}

struct Fixture {
  DnsTestServer server{Zone, "127.0.0.2"};
  TZRDNSResolver resolver;
  Fixture() {
    resolver.ServerAddr = server.Addr();
    resolver.ServerPort = server.Port();
  }
};

TEST(DNSResolve, AnswersOfEachKind) {
  Fixture f;
  auto& r = f.resolver;
  r.Resolve("www.example.com", kWaitMs);
  auto& res = r.QueryResult();
  // Two CNAME records and two A records, kept in the order they came.
  ASSERT_EQ(res.Count(), 4);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRNAME&>(res.Items(0)).HostName, "web.example.com");
  EXPECT_EQ(res.Items(1).Name, "web.example.com");
  EXPECT_EQ(dynamic_cast<TZRDNSQRRNAME&>(res.Items(1)).HostName, "lb.cdn.example.com");
  EXPECT_EQ(res.Items(2).Name, "lb.cdn.example.com");
  EXPECT_EQ(dynamic_cast<TZRDNSQRRA&>(res.Items(2)).Address, "192.0.2.10");
  EXPECT_EQ(dynamic_cast<TZRDNSQRRA&>(res.Items(3)).Address, "192.0.2.11");
  EXPECT_EQ(r.Header().ANCount, 4);

  r.QueryRecords = {qtMX};
  r.Resolve("example.com", kWaitMs);
  ASSERT_EQ(res.Count(), 2);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRMX&>(res.Items(1)).Preference, 20);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRMX&>(res.Items(1)).Exchange, "mx2.example.com");

  r.QueryRecords = {qtTXT};
  r.Resolve("example.com", kWaitMs);
  ASSERT_EQ(res.Count(), 1);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRText&>(res.Items(0)).Strings.Lines(),
            (std::vector<std::string>{"v=spf1 -all", "second"}));

  r.QueryRecords = {qtSOA};
  r.Resolve("example.com", kWaitMs);
  ASSERT_EQ(res.Count(), 1);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRSOA&>(res.Items(0)).RName, "hostmaster.example.com");
  EXPECT_EQ(dynamic_cast<TZRDNSQRRSOA&>(res.Items(0)).Minimum, 4u);

  r.QueryRecords = {qtPTR};
  // Given an IPv4 address for a PTR query, the resolver asks for the reversed name under
  // in-addr.arpa, as the last query checked below shows.
  r.Resolve("192.0.2.1", kWaitMs);
  ASSERT_EQ(res.Count(), 1);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRPTR&>(res.Items(0)).HostName, "host.example.com");

  // Every query carried the resolver's one Id.
  ASSERT_TRUE(f.server.WaitForQueries(5, kWaitMs));
  const auto queries = f.server.Queries();
  ASSERT_EQ(queries.size(), 5u);
  // Five Resolve calls sent five queries, all with the Id fixed for this resolver.
  for (const auto& q : queries) EXPECT_EQ(q.Id, r.Header().Id);
  EXPECT_EQ(queries[4].Name, "1.2.0.192.in-addr.arpa");
}

TEST(DNSResolve, FailuresAndWhatTheyLeave) {
  Fixture f;
  auto& r = f.resolver;
  // A good result first, to see what each failure below leaves behind.
  r.Resolve("www.example.com", kWaitMs);
  ASSERT_EQ(r.QueryResult().Count(), 4);
  struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"missing.example.com", "DNS Server Reports Query Name Error"},
      {"refused.example.com", "DNS Server Reports Query Refused Error"},
      {"other-id.example.com", "Invalid Header Id " + std::to_string(r.Header().Id)},
      {"tiny.example.com", "TimedOut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMessage([&] { r.Resolve(c.name, kWaitMs); }, c.message);
  }
  // Replies refused before their records leave those of the last good one.
  EXPECT_EQ(r.QueryResult().Count(), 4);
  EXPECT_EQ(r.QueryResult().QueryName, "www.example.com");

  // One that fails inside its records has emptied them first.
  // The answer right after the question points at itself.
  ExpectMessage([&] { r.Resolve("loop.example.com", kWaitMs); }, "Invalid Name Pointer 34");
  // The result was emptied before the bad record was read, so no record of the earlier answer
  // remains.
  EXPECT_EQ(r.QueryResult().Count(), 0);
}

TEST(DNSResolve, SilenceEndsInTheSocketTimeout) {
  Fixture f;
  // A 150 ms wait with no reply ends in the socket's select timeout, not in a resolver message.
  EXPECT_THROW(f.resolver.Resolve("silent.example.com", 150), EZRSocketSelectTimeout);
  // The server did receive the query, so the timeout came from its silence and not from a failed
  // send.
  EXPECT_TRUE(f.server.WaitForQueries(1, kWaitMs));
}

}  // namespace
