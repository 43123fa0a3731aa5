/*
 * Encodes and decodes DNS wire format for the fake server. ParseDnsTestQuery reads a datagram's
 * header and first question. DnsReplyWriter builds a reply by copying that question and appending
 * records. DnsTestServer connects both to a UDP peer. The writer keeps one map from each name
 * suffix already in the reply to its byte offset, filled by the constructor from the copied
 * question and by WriteName as records are added, so later names shrink to two-byte pointers.
 * Section counts go into the header only when Bytes is called.
 */
#include "tests/support/DnsTestServer.h"

#include <arpa/inet.h>

namespace testsupport {

namespace {

uint16_t Word(const std::string& s, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]));
}

void PutWord(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}

// For datagrams that fail to parse: Id, Flags and QDCount stay zero and Name is empty, so a reply
// writer built from it registers no names.
DnsTestQuery RawOnly(const std::string& datagram) {
  DnsTestQuery q;
  q.Raw = datagram;
  return q;
}

void PutLong(std::string& s, uint32_t v) {
  PutWord(s, static_cast<uint16_t>(v >> 16));
  PutWord(s, static_cast<uint16_t>(v & 0xFFFF));
}

}  // namespace

std::optional<DnsTestQuery> ParseDnsTestQuery(const std::string& d) {
  // Shorter than the 12-byte header: not a query.
  if (d.size() < 12) return std::nullopt;
  DnsTestQuery q;
  q.Raw = d;
  q.Id = Word(d, 0);
  q.Flags = Word(d, 2);
  q.QDCount = Word(d, 4);
  size_t p = 12;
  for (int i = 0; i < q.QDCount; ++i) {
    std::string name;
    // Labels are length-prefixed: for the bytes 1 'a' 2 'b' 'c' 0, p goes 12, 14, 17 and the name
    // becomes "a.bc"; a length running past the end rejects the datagram.
    while (p < d.size() && d[p] != 0) {
      const size_t len = static_cast<uint8_t>(d[p]);
      if (p + 1 + len > d.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      name.append(d, p + 1, len);
      p += len + 1;
    }
    // Needs the zero byte plus TYPE and CLASS of two bytes each; this also rejects a name that ran
    // to the end of the datagram.
    if (p + 5 > d.size()) return std::nullopt;
    // Only the first question's fields are kept, but every question is walked so that Question
    // covers them all.
    if (i == 0) {
      q.Name = name;
      q.Type = Word(d, p + 1);
      q.Class = Word(d, p + 3);
    }
    p += 5;
  }
  // With QDCount 0, p stays 12 and Question is empty.
  q.Question = d.substr(12, p - 12);
  return q;
}

DnsReplyWriter::DnsReplyWriter(const DnsTestQuery& query, uint16_t rcode) {
  PutWord(bytes_, query.Id);
  // 0x8080 sets QR and RA, 0x0100 copies RD from the query, and only the low four bits of RCode
  // are used.
  PutWord(bytes_, static_cast<uint16_t>(0x8080 | (query.Flags & 0x0100) | (rcode & 0x000F)));
  PutWord(bytes_, query.QDCount);
  // ANCOUNT, NSCOUNT and ARCOUNT start at zero; Bytes fills them from counts_.
  bytes_.append(6, '\0');
  // The question names are there for later names to point at.
  size_t p = 12;
  if (query.QDCount > 0 && !query.Name.empty()) written_[query.Name] = p;
  for (size_t dot = query.Name.find('.'); dot != std::string::npos; dot = query.Name.find('.', dot + 1)) {
    written_.try_emplace(query.Name.substr(dot + 1), p + dot + 1);
  }
  bytes_ += query.Question;
}

void DnsReplyWriter::WriteName(std::string& buffer, size_t base, const std::string& name) {
  std::string rest = name;
  while (!rest.empty()) {
    // Pointers hold 14 bits of offset, so suffixes at 0x3FFF or later are spelled out; e.g.
    // "mail.example.com" after the question above becomes 4 "mail" then pointer 0xC010.
    if (auto it = written_.find(rest); it != written_.end() && it->second < 0x3FFF) {
      PutWord(buffer, static_cast<uint16_t>(0xC000 | it->second));
      return;
    }
    // emplace keeps an earlier offset for the same suffix; Base plus the current size is where
    // this length byte lands in the reply.
    written_.emplace(rest, base + buffer.size());
    const size_t dot = rest.find('.');
    const std::string label = rest.substr(0, dot);
    buffer += static_cast<char>(label.size());
    buffer += label;
    rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
  }
  // Ends a name that had no pointer; an empty Name writes only this root byte.
  buffer += '\0';
}

DnsReplyWriter& DnsReplyWriter::Record(const std::string& name, uint16_t type, uint32_t ttl,
                                       const std::function<void(std::string&, size_t)>& rdata) {
  // Owner names go straight into bytes_, so Base is 0.
  WriteName(bytes_, 0, name);
  PutWord(bytes_, type);
  PutWord(bytes_, 1);
  PutLong(bytes_, ttl);
  const size_t lengthAt = bytes_.size();
  // The RDLENGTH placeholder must be appended before bytes_.size() is passed on, so names inside
  // the RDATA record the offsets where they will land.
  bytes_.append(2, '\0');
  std::string data;
  rdata(data, bytes_.size());
  bytes_[lengthAt] = static_cast<char>(data.size() >> 8);
  bytes_[lengthAt + 1] = static_cast<char>(data.size() & 0xFF);
  bytes_ += data;
  // The enum order Answer, Authority, Additional matches the header's order of counts.
  ++counts_[static_cast<int>(section_)];
  return *this;
}

DnsReplyWriter& DnsReplyWriter::A(const std::string& name, const std::string& dotted, uint32_t ttl) {
  return Record(name, 1, ttl, [&](std::string& d, size_t) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    // s_addr is already in network byte order, so its four bytes go out unchanged.
    d.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  });
}

DnsReplyWriter& DnsReplyWriter::Cname(const std::string& name, const std::string& target, uint32_t ttl) {
  return Record(name, 5, ttl, [&](std::string& d, size_t base) { WriteName(d, base, target); });
}

DnsReplyWriter& DnsReplyWriter::Ns(const std::string& name, const std::string& host, uint32_t ttl) {
  return Record(name, 2, ttl, [&](std::string& d, size_t base) { WriteName(d, base, host); });
}

DnsReplyWriter& DnsReplyWriter::Ptr(const std::string& name, const std::string& host, uint32_t ttl) {
  return Record(name, 12, ttl, [&](std::string& d, size_t base) { WriteName(d, base, host); });
}

DnsReplyWriter& DnsReplyWriter::Mx(const std::string& name, uint16_t preference, const std::string& exchange,
                                   uint32_t ttl) {
  return Record(name, 15, ttl, [&](std::string& d, size_t base) {
    PutWord(d, preference);
    WriteName(d, base, exchange);
  });
}

DnsReplyWriter& DnsReplyWriter::Txt(const std::string& name, const std::vector<std::string>& strings,
                                    uint32_t ttl) {
  return Record(name, 16, ttl, [&](std::string& d, size_t) {
    for (const std::string& s : strings) {
      // Each string gets a one-byte length prefix.
      d += static_cast<char>(s.size());
      d += s;
    }
  });
}

DnsReplyWriter& DnsReplyWriter::Soa(const std::string& name, const std::string& mname, const std::string& rname,
                                    uint32_t serial, uint32_t refresh, uint32_t retry, uint32_t expire,
                                    uint32_t minimum, uint32_t ttl) {
  return Record(name, 6, ttl, [&](std::string& d, size_t base) {
    WriteName(d, base, mname);
    WriteName(d, base, rname);
    for (uint32_t v : {serial, refresh, retry, expire, minimum}) PutLong(d, v);
  });
}

DnsReplyWriter& DnsReplyWriter::Raw(const std::string& name, uint16_t type, const std::string& rdata,
                                    uint32_t ttl) {
  // Raw RDATA is copied unchanged and never compressed or registered for later names.
  return Record(name, type, ttl, [&](std::string& d, size_t) { d = rdata; });
}

DnsReplyWriter& DnsReplyWriter::Authority() {
  // Earlier records stay where they are, so records must be added in section order.
  section_ = Section::Authority;
  return *this;
}

DnsReplyWriter& DnsReplyWriter::Additional() {
  section_ = Section::Additional;
  return *this;
}

std::string DnsReplyWriter::Bytes() const {
  std::string b = bytes_;
  // Offsets 6, 8 and 10 hold ANCOUNT, NSCOUNT and ARCOUNT; the copy lets Bytes be called again
  // after more records.
  for (int i = 0; i < 3; ++i) {
    b[6 + 2 * i] = static_cast<char>(counts_[i] >> 8);
    b[7 + 2 * i] = static_cast<char>(counts_[i] & 0xFF);
  }
  return b;
}

DnsTestServer::DnsTestServer(Answer answer, std::string addr)
    : answer_(std::move(answer)),
      peer_(
          [this](const std::string& datagram) {
            // answer_ is declared before peer_, so it exists before the peer can deliver a
            // datagram here.
            return answer_(ParseDnsTestQuery(datagram).value_or(RawOnly(datagram)));
          },
          std::move(addr)) {}

std::vector<DnsTestQuery> DnsTestServer::Queries() const {
  // Datagrams that are not queries appear with only Raw filled in.
  std::vector<DnsTestQuery> queries;
  // Parses every datagram again on each call.
  for (const std::string& d : peer_.Received()) {
    queries.push_back(ParseDnsTestQuery(d).value_or(RawOnly(d)));
  }
  return queries;
}

}  // namespace testsupport
