// The DNS resolver without a network: the query bytes, and the reply parser
// over well-formed and hostile replies.
#include "zrnet/ZRDNSResolver.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/DnsTestServer.h"
#include "tests/support/ExpectMessage.h"

using testsupport::DnsReplyWriter;
using testsupport::DnsTestQuery;
using testsupport::ExpectMessage;
using testsupport::ParseDnsTestQuery;

namespace {

// Each int is cast to char, so values 0 to 255 give those bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// The Id as its two header bytes, high byte first.
std::string IdBytes(TZRDNSResolver& r) { return Bytes({r.Header().Id >> 8, r.Header().Id & 0xFF}); }

// The query the resolver built, as the test server reads it.
DnsTestQuery Query(TZRDNSResolver& r, const std::string& name) {
  // Query builds the packet and parses it back, so tests can check fields instead of raw bytes; a
  // parse failure is recorded and an empty query returned.
  r.BuildQuery(name);
  auto q = ParseDnsTestQuery(r.Packet());
  EXPECT_TRUE(q.has_value());
  return q.value_or(DnsTestQuery{});
}

// ---------------------------------------------------------------------------
// Queries

TEST(DNSQuery, DefaultsGiveOneRecursiveAQuestion) {
  TZRDNSResolver r;
  EXPECT_EQ(r.ServerPort, 53);
  // The Id is at most 65534, so Id plus one still fits in 16 bits in the tests below.
  EXPECT_LE(r.Header().Id, 65534);
  r.BuildQuery("example.com");
  // After the Id come flags 0x0100 (recursion desired), one question and three zero counts; then
  // the labels, the root byte, type 1 and class 1.
  EXPECT_EQ(r.Packet(), IdBytes(r) + Bytes({1, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x07" "example" "\x03" "com" +
                            Bytes({0, 0, 1, 0, 1}));
  // A trailing dot changes nothing; the Id stays for every query.
  const std::string first = r.Packet();
  r.BuildQuery("example.com.");
  EXPECT_EQ(r.Packet(), first);

  r.AllowRecursiveQueries = false;
  r.BuildQuery("example.com");
  // With recursion off both flag bytes are zero.
  EXPECT_EQ(r.Packet().substr(2, 2), Bytes({0, 0}));
}

TEST(DNSQuery, OneQuestionPerTypeInEnumerationOrder) {
  TZRDNSResolver r;
  // The types are given as MX, A, ANY, yet the questions come out as 1, 15 and 255, in enumeration
  // order.
  r.QueryRecords = {qtMX, qtA, qtSTAR};
  r.BuildQuery("a.b");
  const std::string name = Bytes({1, 'a', 1, 'b', 0});
  EXPECT_EQ(r.Packet().substr(2),
            Bytes({1, 0, 0, 3, 0, 0, 0, 0, 0, 0}) + name + Bytes({0, 1, 0, 1}) + name + Bytes({0, 15, 0, 1}) +
                name + Bytes({0, 255, 0, 1}));
  EXPECT_EQ(r.Header().QDCount, 3);
}

TEST(DNSQuery, PtrNames) {
  struct {
    const char* name;
    const char* asked;
  } cases[] = {
      {"192.168.2.1", "1.2.168.192.in-addr.arpa"},
      {"1.2.168.192.in-addr.arpa", "1.2.168.192.in-addr.arpa"},
      {"10.0.0.1.", "1.0.0.10.in-addr.arpa"},
  };
  // A dotted IPv4 address is reversed under in-addr.arpa, a name already in that form is kept, and
  // a trailing dot is dropped before reversing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TZRDNSResolver r;
    r.QueryRecords = {qtPTR};
    const DnsTestQuery q = Query(r, c.name);
    EXPECT_EQ(q.Name, c.asked);
    EXPECT_EQ(q.Type, 12);
    EXPECT_EQ(q.Class, 1);
  }
}

TEST(DNSQuery, NamesAreNotValidated) {
  TZRDNSResolver r;
  r.BuildQuery(".a..b");
  // Every empty piece becomes a zero length byte, so ".a..b" gives 0, 1 'a', 0, 1 'b', then the
  // root byte, type 1 and class 1.
  EXPECT_EQ(r.Packet().substr(12), Bytes({0, 1, 'a', 0, 1, 'b', 0, 0, 1, 0, 1}));
  r.BuildQuery(std::string(300, 'x'));  // one piece: its length byte is 300 mod 256
  // 300 mod 256 is 44.
  EXPECT_EQ(static_cast<uint8_t>(r.Packet()[12]), 300 % 256);
}

TEST(DNSQuery, NoTypesBuildsNothingAndResolveRefuses) {
  TZRDNSResolver r;
  r.QueryRecords.clear();
  r.ServerAddr = "127.0.0.1";
  // With no types Resolve throws before anything is built or sent, so the packet stays empty.
  ExpectMessage([&] { r.Resolve("example.com", 100); }, "Invalid Query Count 0");
  EXPECT_EQ(r.Packet(), "");
}

// ---------------------------------------------------------------------------
// Replies

TEST(DNSReply, HeaderChecksInOrder) {
  struct {
    const char* what;
    std::function<std::string(TZRDNSResolver&)> reply;
    std::string message;
  } cases[] = {
      {"4 bytes", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x80}); }, "TimedOut"},
      {"other id", [](TZRDNSResolver& r) { return Bytes({(r.Header().Id + 1) >> 8 & 0xFF, (r.Header().Id + 1) & 0xFF, 0x81, 0x80, 0, 0}); },
       ""},  // filled below
      {"rcode 1", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x81, 0}); }, "DNS Server Reports Query Format Error"},
      {"rcode 2", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x82, 0}); }, "DNS Server Reports Query Server Error"},
      {"rcode 3", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x83, 0}); }, "DNS Server Reports Query Name Error"},
      {"rcode 4", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x84, 0}); }, "DNS Server Reports Query Not Implemented Error"},
      {"rcode 5", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x85, 0}); }, "DNS Server Reports Query Refused Error"},
      {"rcode 9", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x89, 0}); }, "Server Returned Unknown Error"},
      {"8 bytes", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x80, 0, 0, 0, 0}); },
       "Received Packet is too small. Less than 12 bytes 29"},
      {"shorter than query", [](TZRDNSResolver& r) { return IdBytes(r) + Bytes({0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "x"; },
       "Received Packet is too small. Less than 12 bytes 30"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TZRDNSResolver r;
    // 19 bytes: the 12-byte header, 3 for the name "a" and 4 for type and class.
    r.BuildQuery("a");  // a 19-byte query
    std::string message = c.message;
    // The message holds the Id, which is known only once the resolver exists, so it is filled in
    // here.
    if (message.empty()) message = "Invalid Header Id " + std::to_string(r.Header().Id);
    ExpectMessage([&] { r.ParseReply(c.reply(r)); }, message);
  }
}

TEST(DNSReply, WithoutRecordsTheEarlierResultStays) {
  TZRDNSResolver r;
  const DnsTestQuery q = Query(r, "www.example.com");
  r.ParseReply(DnsReplyWriter(q).A("www.example.com", "192.0.2.7").Bytes());
  ASSERT_EQ(r.QueryResult().Count(), 1);
  // A reply with no answers updates the header but keeps the earlier result.
  r.ParseReply(DnsReplyWriter(q).Bytes());
  EXPECT_EQ(r.Header().ANCount, 0);
  EXPECT_EQ(r.QueryResult().Count(), 1);
}

TEST(DNSReply, CnameAndAddressesWithCompression) {
  TZRDNSResolver r;
  const DnsTestQuery q = Query(r, "www.example.com");
  r.ParseReply(DnsReplyWriter(q)
                   .Cname("www.example.com", "web.example.com", 60)
                   .A("web.example.com", "192.0.2.1")
                   .A("web.example.com", "192.0.2.2")
                   .Bytes());
  // 0x8180 is a response with recursion desired and available.
  EXPECT_EQ(r.Header().Flags, 0x8180);
  EXPECT_EQ(r.Header().ANCount, 3);
  auto& result = r.QueryResult();
  EXPECT_EQ(result.QueryName, "www.example.com");
  EXPECT_EQ(result.QueryType, 1);
  EXPECT_EQ(result.QueryClass, 1);
  ASSERT_EQ(result.Count(), 3);
  auto* cname = dynamic_cast<TZRDNSQRRNAME*>(&result.Items(0));
  ASSERT_NE(cname, nullptr);
  EXPECT_STREQ(cname->ClassName(), "TZRDNSQRRNAME");
  EXPECT_EQ(cname->QueryType, qtName);
  EXPECT_EQ(cname->Name, "www.example.com");
  EXPECT_EQ(cname->HostName, "web.example.com");
  EXPECT_EQ(cname->TTL, 60u);
  EXPECT_EQ(cname->RecordClass, 1);
  EXPECT_EQ(cname->DataLength, 6);  // "web" and a pointer
  for (int i : {1, 2}) {
    auto* a = dynamic_cast<TZRDNSQRRA*>(&result.Items(i));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Name, "web.example.com");
    EXPECT_EQ(a->Address, "192.0.2." + std::to_string(i));
    // RData keeps the raw four address bytes next to the dotted text.
    EXPECT_EQ(a->RData.size(), 4u);
  }
  // An index past the last record throws with that index.
  ExpectMessage([&] { result.Items(3); }, "List index out of bounds (3)");
}

TEST(DNSReply, RecordTypes) {
  TZRDNSResolver r;
  r.QueryRecords = {qtSTAR};
  const DnsTestQuery q = Query(r, "example.com");
  r.ParseReply(DnsReplyWriter(q)
                   .Mx("example.com", 10, "mail.example.com")
                   .Txt("example.com", {"a", "", "b"})
                   .Raw("example.com", 13, Bytes({3, 'x', '8', '6', 5, 'L', 'i', 'n', 'u', 'x'}))
                   .Raw("example.com", 11, Bytes({192, 0, 2, 9, 6, 0xF0, 0x0F}))
                   .Raw("example.com", 28, std::string(16, '\x01'))
                   .Ptr("9.2.0.192.in-addr.arpa", "host.example.com")
                   .Authority()
                   .Soa("example.com", "ns.example.com", "admin.example.com", 2024010101, 7200, 3600, 1209600, 300)
                   .Ns("example.com", "ns.example.com")
                   .Additional()
                   .Raw("ns.example.com", 14, Bytes({0xC0, 12, 0xC0, 12}))
                   .Bytes());
  EXPECT_EQ(r.Header().ANCount, 6);
  EXPECT_EQ(r.Header().NSCount, 2);
  EXPECT_EQ(r.Header().ARCount, 1);
  auto& res = r.QueryResult();
  // Six answers, two authority and one additional record all land in one list, in reply order.
  ASSERT_EQ(res.Count(), 9);

  auto& mx = dynamic_cast<TZRDNSQRRMX&>(res.Items(0));
  EXPECT_EQ(mx.Preference, 10);
  EXPECT_EQ(mx.Exchange, "mail.example.com");
  auto& txt = dynamic_cast<TZRDNSQRRText&>(res.Items(1));
  EXPECT_EQ(txt.Strings.Lines(), std::vector<std::string>{"a"});  // an empty string ends the list
  auto& hinfo = dynamic_cast<TZRDNSQRRHINFO&>(res.Items(2));
  EXPECT_EQ(hinfo.CPU, "x86");
  EXPECT_EQ(hinfo.OS, "Linux");
  EXPECT_EQ(hinfo.Strings.Lines(), (std::vector<std::string>{"x86", "Linux"}));
  auto& wks = dynamic_cast<TZRDNSQRRWKS&>(res.Items(3));
  EXPECT_EQ(wks.Address, "192.0.2.9");
  EXPECT_EQ(wks.Protocol, 6);
  EXPECT_EQ(wks.Bitmap, Bytes({0xF0, 0x0F}));
  auto& aaaa = res.Items(4);
  EXPECT_STREQ(aaaa.ClassName(), "TZRDNSQueryResultRecord");
  EXPECT_EQ(aaaa.QueryType, qtA);  // TYPE 28 has no member
  EXPECT_EQ(aaaa.RData, std::string(16, '\x01'));
  auto& ptr = dynamic_cast<TZRDNSQRRPTR&>(res.Items(5));
  EXPECT_EQ(ptr.Name, "9.2.0.192.in-addr.arpa");
  EXPECT_EQ(ptr.HostName, "host.example.com");
  auto& soa = dynamic_cast<TZRDNSQRRSOA&>(res.Items(6));
  EXPECT_EQ(soa.MName, "ns.example.com");
  EXPECT_EQ(soa.RName, "admin.example.com");
  EXPECT_EQ(soa.Serial, 2024010101u);
  EXPECT_EQ(soa.Refresh, 7200u);
  EXPECT_EQ(soa.Retry, 3600u);
  EXPECT_EQ(soa.Expire, 1209600u);
  EXPECT_EQ(soa.Minimum, 300u);
  auto& ns = dynamic_cast<TZRDNSQRRNS&>(res.Items(7));
  EXPECT_EQ(ns.HostName, "ns.example.com");
  auto& minfo = dynamic_cast<TZRDNSQRRMINFO&>(res.Items(8));
  // Both MINFO pointers aim at offset 12, the question name, so both read "example.com".
  EXPECT_EQ(minfo.RMailBx, "example.com");
  EXPECT_EQ(minfo.EMailBx, "example.com");
}

TEST(DNSReply, ShortRdataReadsOnlyTheBytesThatExist) {
  TZRDNSResolver r;
  const DnsTestQuery q = Query(r, "e.com");
  r.ParseReply(DnsReplyWriter(q)
                   .Raw("e.com", 1, Bytes({10, 1}))
                   .Raw("e.com", 1, "")
                   .Raw("e.com", 15, Bytes({7}))
                   .Raw("e.com", 5, "")
                   .Raw("e.com", 6, Bytes({0, 0, 0, 0, 0, 9}))
                   .Raw("e.com", 11, Bytes({1, 2, 3, 4}))
                   .Bytes());
  auto& res = r.QueryResult();
  ASSERT_EQ(res.Count(), 6);
  // Two bytes of an A record give two octets, and the missing ones show as 0.
  EXPECT_EQ(dynamic_cast<TZRDNSQRRA&>(res.Items(0)).Address, "10.1.0.0");
  EXPECT_EQ(dynamic_cast<TZRDNSQRRA&>(res.Items(1)).Address, "");
  // A one-byte MX has no whole 16-bit preference, so it reads 0 and the exchange is empty.
  EXPECT_EQ(dynamic_cast<TZRDNSQRRMX&>(res.Items(2)).Preference, 0);
  EXPECT_EQ(dynamic_cast<TZRDNSQRRMX&>(res.Items(2)).Exchange, "");
  EXPECT_EQ(dynamic_cast<TZRDNSQRRNAME&>(res.Items(3)).HostName, "");
  auto& soa = dynamic_cast<TZRDNSQRRSOA&>(res.Items(4));
  EXPECT_EQ(soa.MName, "");
  EXPECT_EQ(soa.RName, "");
  EXPECT_EQ(soa.Serial, 9u);  // two root names, then the one number that is whole
  EXPECT_EQ(soa.Refresh, 0u);
  auto& wks = dynamic_cast<TZRDNSQRRWKS&>(res.Items(5));
  EXPECT_EQ(wks.Address, "1.2.3.4");
  EXPECT_EQ(wks.Protocol, 0);
  // Four bytes are just the WKS address, so protocol and bitmap stay empty.
  EXPECT_EQ(wks.Bitmap, "");
}

TEST(DNSReadName, LabelsPointersAndThePositionAfter) {
  // 0: "\3abc\0"; 5: "\1x" + pointer to 0; 9: pointer to 5; 11: "\0" (root).
  const std::string reply = Bytes({3, 'a', 'b', 'c', 0, 1, 'x', 0xC0, 0, 0xC0, 5, 0, 0xFF});
  struct {
    size_t at;
    const char* name;
    size_t after;
  } cases[] = {{0, "abc", 5}, {5, "x.abc", 9}, {9, "x.abc", 11}, {11, "", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    size_t pos = c.at;
    EXPECT_EQ(DNSReadName(reply, pos), c.name);
    EXPECT_EQ(pos, c.after);
  }
}

TEST(DNSReadName, HostileNamesEndInAnException) {
  struct {
    const char* what;
    std::string reply;
    size_t at;
    std::string message;
  } cases[] = {
      {"label past the end", Bytes({5, 'a', 'b'}), 0, "Invalid Packet Size 3"},
      {"label up to the last byte", Bytes({2, 'a', 'b'}), 0, "Invalid Packet Size 3"},
      {"start past the end", Bytes({0}), 1, "Invalid Packet Size 3"},
      {"pointer cut in half", Bytes({1, 'a', 0xC0}), 2, "Invalid Packet Size 3"},
      {"pointer outside", Bytes({0xC0, 9, 0}), 0, "Invalid Packet Size 3"},
      {"pointer to itself", Bytes({0, 0xC0, 1}), 1, "Invalid Name Pointer 1"},
      {"two pointers in a ring", Bytes({0xC0, 2, 0xC0, 0}), 0, "Invalid Name Pointer 0"},
      {"label and pointer in a ring", Bytes({1, 'a', 0xC0, 0, 0}), 0, "Invalid Name Pointer 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t pos = c.at;
    ExpectMessage([&] { DNSReadName(c.reply, pos); }, c.message);
  }
}

TEST(DNSReply, HostileRecordsEndInAnException) {
  TZRDNSResolver r;
  // Id, flags 0x8180, one question and one answer; the question takes 7 bytes, so the answer
  // starts at offset 19.
  const std::string head = IdBytes(r) + Bytes({0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0});
  const std::string question = Bytes({1, 'a', 0, 0, 1, 0, 1});
  struct {
    const char* what;
    std::string reply;
    std::string message;
  } cases[] = {
      {"question cut short", head + Bytes({1, 'a', 0, 0, 1}), "Invalid Packet Size 3"},
      {"record missing", head + question, "Invalid Packet Size 3"},
      {"fixed fields cut short", head + question + Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0}), "Invalid Packet Size 3"},
      {"owner name loops", head + question + Bytes({0xC0, 19, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "Invalid Name Pointer 19"},
      {"rdata name runs past its record",
       head + question + Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'w', 'w', 'w', 0}),
       "Invalid Packet Size 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectMessage([&] { r.ParseReply(c.reply); }, c.message);
  }
  // RDATA cut short by the end of the reply is kept as far as it goes.
  r.ParseReply(head + question + Bytes({0xC0, 12, 0, 99, 0, 1, 0, 0, 0, 0, 0, 50, 'x', 'y'}));
  ASSERT_EQ(r.QueryResult().Count(), 1);
  EXPECT_EQ(r.QueryResult().Items(0).RData, "xy");
  // DataLength keeps the stated length even though only two bytes were read.
  EXPECT_EQ(r.QueryResult().Items(0).DataLength, 50);
}

TEST(DNSRecords, AssignCopiesTheDataFieldsOfTheSameClass) {
  TZRDNSQRRMX a, b;
  a.Preference = 5;
  a.Exchange = "m";
  b.Assign(a);
  EXPECT_EQ(b.Preference, 5);
  EXPECT_EQ(b.Exchange, "m");
  TZRDNSQRRA addr;
  // Assign between different record classes throws, naming both.
  ExpectMessage([&] { addr.Assign(a); }, "Cannot assign a TZRDNSQRRMX to a TZRDNSQRRA");
  TZRDNSQRRNAME n;
  TZRDNSQRRPTR p;
  p.HostName = "h";
  // Assign does accept a PTR record into a NAME record.
  n.Assign(p);
  EXPECT_EQ(n.HostName, "h");
}

}  // namespace
