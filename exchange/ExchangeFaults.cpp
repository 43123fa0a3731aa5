/*
 * Turns "name[=value]" switch texts into a TExchangeFaults, and ToText writes the switches back
 * out. TGarbageBytes produces a per-connection xorshift byte stream. TFaultPlan::Shape applies the
 * garbage fault and then the cut fault to one answer in place.
 */
#include "exchange/ExchangeFaults.h"

#include "exchange/ExchangeNet.h"
#include "zrbase/ZRSysUtils.h"

std::string TExchangeFaults::ToText() const {
  std::string s;
  // Parts are joined with single spaces. Example: DelayMs 500 with Refuse set gives "delay=500
  // refuse".
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (DelayMs > 0) add("delay=" + std::to_string(DelayMs));
  if (CloseAfterBytes >= 0) add("close-after=" + std::to_string(CloseAfterBytes));
  if (Refuse) add("refuse");
  if (Silent) add("silent");
  if (DropProbes) add("drop-probes");
  if (Garbage) add("garbage");
  return s.empty() ? "none" : s;
}

void ApplyFaultSwitch(std::string_view text, TExchangeFaults& faults) {
  const ExchangeNet::TSwitch sw(text);
  if (sw.Name == "delay") {
    const int64_t v = sw.Number();
    // The range is checked before the narrowing cast, so the stored int32 never wraps.
    if (v < 0 || v > 3600000) throw Exception("delay out of range (0 to 3600000 ms)");
    faults.DelayMs = static_cast<int32_t>(v);
  } else if (sw.Name == "close-after") {
    const int64_t v = sw.Number();
    if (v < -1) throw Exception("close-after out of range (-1 or more)");
    faults.CloseAfterBytes = v;
  } else if (sw.Name == "refuse") {
    faults.Refuse = sw.Flag();
  } else if (sw.Name == "silent") {
    faults.Silent = sw.Flag();
  } else if (sw.Name == "drop-probes") {
    faults.DropProbes = sw.Flag();
  } else if (sw.Name == "garbage") {
    faults.Garbage = sw.Flag();
  } else if (sw.Name == "none" && sw.Value.empty()) {
    faults = TExchangeFaults();
  } else {
    throw Exception("unknown fault switch \"" + std::string(sw.Text) + "\"");
  }
}

// The multiplier is odd, so different serials give different starting states.
TGarbageBytes::TGarbageBytes(uint64_t serial)
    : state_(0x9E3779B97F4A7C15ull ^ (serial * 0xBF58476D1CE4E5B9ull)) {}

void TGarbageBytes::Fill(std::string& bytes) {
  for (char& ch : bytes) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Each output byte is bits 24 to 31 of the state after one xorshift step.
    ch = static_cast<char>(state_ >> 24);
  }
}

TFaultPlan::TShaped TFaultPlan::Shape(std::string& bytes, TGarbageBytes& garbage) const {
  TShaped shaped;
  if (faults_.Garbage) {
    garbage.Fill(bytes);
    shaped.Note = " (garbage)";
  }
  // Garbage keeps the length, so a cut applies to the garbage. Example: with CloseAfterBytes 10, a
  // 25-byte answer is cut to 10 bytes with the note " (cut from 25)"; with 0, any non-empty answer
  // is cut to nothing.
  if (faults_.CloseAfterBytes >= 0 && static_cast<int64_t>(bytes.size()) > faults_.CloseAfterBytes) {
    shaped.Cut = true;
    shaped.Note += " (cut from " + std::to_string(bytes.size()) + ")";
    bytes.resize(static_cast<size_t>(faults_.CloseAfterBytes));
  }
  return shaped;
}
