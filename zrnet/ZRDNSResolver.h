// A small stub resolver: builds one DNS query (RFC 1035 message format),
// sends it as a single UDP datagram to one configured server, waits for one
// reply datagram and parses every resource record of it into a collection.
//
// It does its own packet work and never uses the system's resolver; the
// network diagnostics use it to prove that DNS traffic reaches a server.
// Ordinary host-name look-ups go through the socket layer's ResolveHost.
//
// The query builder (BuildQuery) and the reply parser (ParseReply) work on
// byte strings and need no socket, so both can be tested and fuzzed alone.
// The parser treats the reply as hostile: every read is checked against the
// reply's end and a name may not examine more bytes than the reply holds, so
// a malformed reply ends in an Exception, never in a hang or a read outside.
//
// A resolver is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zrbase/ZRClasses.h"

// The record types a query can ask for, in enumeration order; each is bound
// to its RFC 1035 TYPE code (DNSQueryTypeCode). qtName is the canonical-name
// type (CNAME).
enum TZRDNSQueryType : int {
  qtA,
  qtNS,
  qtMD,
  qtMF,
  qtName,
  qtSOA,
  qtMB,
  qtMG,
  qtMR,
  qtNull,
  qtWKS,
  qtPTR,
  qtHINFO,
  qtMINFO,
  qtMX,
  qtTXT,
  qtSTAR,
};

// A set of query types; iteration follows the enumeration order.
using TZRDNSQueryTypes = std::set<TZRDNSQueryType>;

// The TYPE code of a query type (qtA = 1 ... qtTXT = 16, qtSTAR = 255).
uint16_t DNSQueryTypeCode(TZRDNSQueryType t);

// The six 16-bit words of a message header. Id is chosen once, at random
// (0..65534), when the header is made; every query of its resolver carries it.
class TZRDNSHeader {
 public:
  TZRDNSHeader();

  uint16_t RCode() const { return Flags & 0x000F; }

  uint16_t Id = 0;
  uint16_t Flags = 0;
  uint16_t QDCount = 0;
  uint16_t ANCount = 0;
  uint16_t NSCount = 0;
  uint16_t ARCount = 0;
};

// One resource record of a reply. The class of the object follows the
// record's TYPE (see the descendants below); types without a class of their
// own keep only RData.
class TZRDNSQueryResultRecord {
 public:
  virtual ~TZRDNSQueryResultRecord() = default;
  virtual const char* ClassName() const { return "TZRDNSQueryResultRecord"; }

  // Reads the type-specific fields. Reply holds the reply's bytes from its
  // start up to the end of this record's RDATA (so that compression pointers
  // into the earlier reply can be followed); DataPos is the offset of RDATA.
  // Fields whose bytes are missing keep their empty or zero value.
  virtual void ParseData(std::string_view reply, size_t dataPos);

  // Copies the data fields from a record of the same class; the base refuses
  // every source ("Cannot assign a X to a Y").
  virtual void Assign(const TZRDNSQueryResultRecord& source);

  TZRDNSQueryType QueryType = qtA;  // set from TYPE 1..16, else qtA
  uint16_t RecordClass = 0;
  std::string Name;  // owner name, dotted, no trailing dot
  uint32_t TTL = 0;
  std::string RData;       // as received; cut short when the reply ends early
  int32_t DataLength = 0;  // as announced in the record
};

// TYPE 5 (CNAME) and the base of NS and PTR: one domain name.
class TZRDNSQRRNAME : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRNAME"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  void Assign(const TZRDNSQueryResultRecord& source) override;
  std::string HostName;
};

// TYPE 2.
class TZRDNSQRRNS : public TZRDNSQRRNAME {
 public:
  const char* ClassName() const override { return "TZRDNSQRRNS"; }
};

// TYPE 12.
class TZRDNSQRRPTR : public TZRDNSQRRNAME {
 public:
  const char* ClassName() const override { return "TZRDNSQRRPTR"; }
};

// The base of A: an IPv4 address in RDATA bytes 0..3.
class TZRDNSQRRRDATA : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRRDATA"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  void Assign(const TZRDNSQueryResultRecord& source) override;
  std::string Address;  // "%d.%d.%d.%d"; empty when RDATA is empty
};

// TYPE 1.
class TZRDNSQRRA : public TZRDNSQRRRDATA {
 public:
  const char* ClassName() const override { return "TZRDNSQRRA"; }
};

// TYPE 6.
class TZRDNSQRRSOA : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRSOA"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  std::string MName;
  std::string RName;
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t Minimum = 0;
};

// TYPE 11.
class TZRDNSQRRWKS : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRWKS"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  std::string Address;
  uint8_t Protocol = 0;
  std::string Bitmap;
};

// TYPE 16, and the base of HINFO: the record's character strings, up to the
// first empty one.
class TZRDNSQRRText : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRText"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  TStringList Strings;
};

// TYPE 13: Strings as for TXT, then the first two character strings.
class TZRDNSQRRHINFO : public TZRDNSQRRText {
 public:
  const char* ClassName() const override { return "TZRDNSQRRHINFO"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  std::string CPU;
  std::string OS;
};

// TYPE 14.
class TZRDNSQRRMINFO : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRMINFO"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  std::string RMailBx;
  std::string EMailBx;
};

// TYPE 15.
class TZRDNSQRRMX : public TZRDNSQueryResultRecord {
 public:
  const char* ClassName() const override { return "TZRDNSQRRMX"; }
  void ParseData(std::string_view reply, size_t dataPos) override;
  void Assign(const TZRDNSQueryResultRecord& source) override;
  uint16_t Preference = 0;
  std::string Exchange;
};

// The records of the last parsed reply (answer, authority and additional
// sections together, in reply order) and its first question.
class TZRDNSQueryResult {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises Exception "下标超界" for an index outside 0..Count-1.
  TZRDNSQueryResultRecord& Items(int index) const;
  void Clear() { items_.clear(); }
  // Takes ownership of Record and appends it.
  TZRDNSQueryResultRecord& Add(std::unique_ptr<TZRDNSQueryResultRecord> record);

  std::string QueryName;
  uint16_t QueryType = 0;  // raw TYPE code
  uint16_t QueryClass = 0;

 private:
  std::vector<std::unique_ptr<TZRDNSQueryResultRecord>> items_;
};

// Reads a domain name of Reply at Pos and moves Pos past it (past the first
// compression pointer when the name jumps). Labels are joined with "." and
// the root gives the empty text. Raises Exception "Invalid Packet Size 3"
// when the name runs beyond the reply or a pointer leads outside it, and
// "Invalid Name Pointer %d" (the offset of the pointer) when the name has
// examined more bytes than the reply holds, which only pointers that loop
// can cause.
std::string DNSReadName(std::string_view reply, size_t& pos);

class TZRDNSResolver {
 public:
  // ServerPort 53, QueryRecords [qtA], recursion desired; picks the Id.
  TZRDNSResolver();
  TZRDNSResolver(const TZRDNSResolver&) = delete;
  TZRDNSResolver& operator=(const TZRDNSResolver&) = delete;

  // Builds the query for Name, sends it to ServerAddr:ServerPort, waits up
  // to TimeoutMs for one reply datagram (at most 512 bytes) and parses it.
  // On success Header holds the reply's words and QueryResult its records.
  // Socket errors and the wait's time-out (EZRSocketSelectTimeout) pass out
  // unchanged; the other failures are Exceptions with the texts of
  // ParseReply and "Invalid Query Count 0" when QueryRecords is empty.
  void Resolve(const std::string& name, int32_t timeoutMs);

  // Sets Header's flags and counts and Packet to the query for Name; Packet
  // is emptied when QueryRecords is empty.
  void BuildQuery(const std::string& name);
  // Checks and parses one reply datagram against the Id and the last Packet.
  void ParseReply(std::string_view reply);

  std::string ServerAddr;  // dotted IPv4 text; never looked up by name
  uint16_t ServerPort = 53;
  TZRDNSQueryTypes QueryRecords{qtA};
  bool AllowRecursiveQueries = true;

  TZRDNSHeader& Header() { return header_; }
  const std::string& Packet() const { return packet_; }
  TZRDNSQueryResult& QueryResult() { return result_; }

 private:
  void ParseRecords(std::string_view reply, int count);

  TZRDNSHeader header_;
  std::string packet_;
  TZRDNSQueryResult result_;
};
