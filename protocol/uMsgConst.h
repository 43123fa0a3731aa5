// Fixed values of the message format: the envelope's scrambler keys and
// tables, the item and list tags and the element scrambling of the compact
// item form. Client and exchange include this one header, so both ends always
// agree; changing any value here breaks compatibility with deployed peers.
//
// The tables are generated at compile time from a fixed-seed generator so
// that they are reproducible, non-trivial and cost nothing at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace MsgConst {

namespace detail {

// SplitMix64: a small, well-mixed generator; only its fixed sequence matters.
struct SplitMix64 {
  uint64_t state;
  constexpr uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A Fisher-Yates shuffle of 0..255.
constexpr std::array<uint8_t, 256> MakePermutation(uint64_t seed) {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  SplitMix64 g{seed};
  for (int i = 255; i > 0; --i) {
    int j = static_cast<int>(g.Next() % static_cast<uint64_t>(i + 1));
    uint8_t x = t[i];
    t[i] = t[j];
    t[j] = x;
  }
  return t;
}

constexpr std::array<uint8_t, 256> Invert(const std::array<uint8_t, 256>& t) {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[t[i]] = static_cast<uint8_t>(i);
  return inv;
}

template <size_t N>
constexpr std::array<uint8_t, N> MakeBytes(uint64_t seed) {
  std::array<uint8_t, N> t{};
  SplitMix64 g{seed};
  for (size_t i = 0; i < N; i += 8) {
    uint64_t v = g.Next();
    for (size_t k = 0; k < 8 && i + k < N; ++k) t[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return t;
}

}  // namespace detail

// ---------------------------------------------------------------- envelope

inline constexpr uint8_t EnvMarker = 0xEC;          // first byte of every enveloped text
inline constexpr uint8_t EnvModeScrambled = 0x0C;   // version 2: short text, scrambled
inline constexpr uint8_t EnvModeCompressed = 0x1C;  // version 2: long text, zlib
inline constexpr uint8_t K1 = 0x5A;                 // version 1: byte key XORed into every byte
inline constexpr uint8_t A1 = 0x3B;                 // version 2: added to every byte
inline constexpr uint8_t B1 = 0xA6;                 // version 2: XORed into every byte after A1
inline constexpr uint8_t C1 = 0x71;                 // version 2: XORed into the odd upper-half bytes
inline constexpr uint16_t D1 = 0xC93E;              // version 2: start of the word chain (with the length)
// Substitution table (versions 17, 19, 21, 23): a permutation of 0..255.
inline constexpr std::array<uint8_t, 256> PermTable = detail::MakePermutation(0x57A1D0C3E58B2F14ull);
// Its inverse, used when opening.
inline constexpr std::array<uint8_t, 256> PermTableInv = detail::Invert(PermTable);
// Window XOR table (versions 20 to 23): 1024 entries of 4 bytes, entry e at [4e, 4e+4).
inline constexpr std::array<uint8_t, 4096> XorTable = detail::MakeBytes<4096>(0x0C3F9E2D71B85A46ull);

// ------------------------------------------------------------ items, lists

inline constexpr char ListTag[4] = {'Z', 'R', 'M', 'L'};  // first bytes of a message list
inline constexpr uint16_t ListVersion = 1;                // the only list version
inline constexpr char ItemTag[4] = {'Z', 'R', 'M', 'I'};  // first bytes of a full-form item
inline constexpr char CompactTag[2] = {'M', 'I'};         // first bytes of a compact item
inline constexpr uint8_t CompactVersion = 1;              // the only compact item version
// Key that scrambles names and string payloads of a compact item's elements.
inline constexpr std::array<uint8_t, 4> ItemKey = {0x9D, 0x2E, 0x64, 0xB7};
// With a zero key every key byte is the payload length's low byte XOR this mask.
inline constexpr uint8_t ElementMask = 0x6C;
// The numbered elements of a compact item (the reader passes over any other
// number, and over named elements).
namespace CompactElement {
inline constexpr uint8_t Location = 1;    // Int32: the offer's region
inline constexpr uint8_t Category = 2;    // UInt16
inline constexpr uint8_t AuxD = 3;        // Int32, written only when not 0
inline constexpr uint8_t AuxC = 4;        // an array of one Int32
inline constexpr uint8_t Discarded = 5;   // Int32, read and dropped
inline constexpr uint8_t AuxByte = 6;     // UInt8
inline constexpr uint8_t Content = 11;    // UTF-16 text
inline constexpr uint8_t Tel = 12;        // UTF-8 bytes
inline constexpr uint8_t Publisher = 13;  // UTF-8 bytes
}  // namespace CompactElement

// ------------------------------------------------------------------ ports

// The TCP port of the message servers.
inline constexpr uint16_t MessagePort = 27262;
// The TCP port of the usage report, on the host of the message server in use.
inline constexpr uint16_t ReportPort = 25717;
// The HTTP port of the program upgrade files, on the same host (TCP; the
// probe's UDP port has the same number).
inline constexpr uint16_t UpgradePort = 6299;
// The identity look-up sites of the local exchange (HTTP); a deployment
// names its own hosts and ports.
inline constexpr uint16_t IdCheckPort = 6288;

// ------------------------------------------------------------ server probe

// The UDP probe of the message servers: the client sends ProbeRequest
// (">", command 0x38, version 0) to ProbePort of every candidate server; a
// server that takes clients answers with ProbeReplySize bytes, a non-zero
// byte at ProbeReplyFlag and its TCP port, little-endian, at ProbeReplyPort.
// The other bytes of the answer carry nothing the client reads.
inline constexpr uint16_t ProbePort = 6299;
inline constexpr std::array<uint8_t, 3> ProbeRequest = {0x3E, 0x38, 0x00};
inline constexpr size_t ProbeReplySize = 47;
inline constexpr size_t ProbeReplyFlag = 40;
inline constexpr size_t ProbeReplyPort = 41;

// ------------------------------------------------------ shared fixed texts

// Defaults of the texts the protocol shares with the service (digest
// prefixes and tags); the deployment settings may replace them, and both
// ends must then use the same values.
inline constexpr std::string_view CheckPrefix = "ZRMPC";  // before the user name of a Check digest
inline constexpr std::string_view CheckSuffix = "#!";     // after it
inline constexpr std::string_view IdCheckTag = "ZRIDC";   // the identity look-ups' digest tag

// ------------------------------------------------------------ upgrade site

// The program's upgrade files, served over HTTP on UpgradePort (above, TCP) of the
// message server in use, under UpgradeBasePath: the version file (decimal
// lines: the least build that may keep running, the latest build) and the
// new executable.
inline constexpr std::string_view UpgradeBasePath = "/radod/pda/";
inline constexpr std::string_view UpgradeVersionFile = "wmqptvi.txt";
inline constexpr std::string_view UpgradeProgramFile = "radod.exe";

static_assert(detail::Invert(PermTableInv) == PermTable, "the substitution table must be a permutation");
static_assert(PermTable[0] != 0 || PermTable[1] != 1, "the substitution table must not be the identity");

}  // namespace MsgConst
