// The envelope and the message list under the board's load.
//
// Envelope: Encrypt then Decrypt of the texts each version carries in real
// use (a user name with version 1, a short offer with version 2, a long offer
// with version 2's compressed form, telephone numbers with 19 and 23, plus a
// 1000-byte text for every scrambling version), each beside memcpy of the
// same bytes (goal for versions 17 to 23: within 10x); where the processor
// gives versions 17 to 23 their vector path, envelope-portable/ shows the
// portable path beside it; the compressed form also beside raw zlib at the fastest level
// with a reused stream (deflateReset/inflateReset), the best zlib can do.
//
// List: LoadFromString of a page of 10 compact items as a server sends them
// and of a 1000-item list, beside memcpy of the same bytes (goal: within 2 us
// an item); +texts also opens every item's three texts, as the board does.
//
// The summary at the end gives every figure as a multiple of its yardstick's
// time in the same run.
#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgEnvelope.h"
#include "protocol/uMsgList.h"

namespace {

// Offers composed like real ones (GBK).
const char* const kOffers[] = {
    "杭州萧山→广州白云，有货12吨，需9.6米高栏，今天装货，价格面议，联系电话见下。",
    "求车：上海嘉定到成都双流，机械设备8吨，要求13米平板，明早装，急！",
    "车源：17.5米平板空车在郑州，求回武汉、长沙方向货，可带零担，诚信合作，长期有效。",
    "宁波北仑港集装箱两个，到义乌，今天下午提柜，运费现结，需要有港口证的车辆，欢迎来电。",
};

std::string OfferText(size_t bytes) {
  std::string gbk;
  for (size_t i = 0; gbk.size() < bytes; ++i) gbk += Utf8ToGbk(kOffers[i % std::size(kOffers)]);
  gbk.resize(bytes);
  return gbk;
}

struct TText {
  std::string label;
  int version;
  std::string text;
};

std::vector<TText> Texts() {
  std::vector<TText> t = {
      {"v1/name16", 1, "zhangsan_w2024pw"},
      {"v2/offer200", 2, OfferText(200)},
      {"v2z/offer300", 2, OfferText(300)},
      {"v2z/offer1000", 2, OfferText(1000)},
      {"v19/tel13", 19, "0571-88881234"},
      {"v23/tel11", 23, "13800138000"},
  };
  for (int v : {1, 17, 18, 19, 20, 21, 22, 23}) {
    std::string label = "v";
    label += std::to_string(v);
    label += "/text1000";
    t.push_back({label, v, OfferText(1000)});
  }
  return t;
}

// Benchmark name -> the yardsticks it is compared with.
std::map<std::string, std::vector<std::string>>& Yardsticks() {
  static std::map<std::string, std::vector<std::string>> m;
  return m;
}

void Memcpy(benchmark::State& state, size_t n) {
  std::string src = OfferText(n), dst(n, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void EnvelopeRoundTrip(benchmark::State& state, const TText& t, bool vector = true) {
  MsgEnvelope::UseVectorPath(vector);
  std::string s = t.text;
  for (auto _ : state) {
    TMsgEncoder::Encrypt(s, t.version);
    TMsgDecoder::Decrypt(s);
    benchmark::DoNotOptimize(s.data());
  }
  MsgEnvelope::UseVectorPath(true);
  if (s != t.text) state.SkipWithError("the text did not come back");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.text.size()));
}

// Raw zlib over the same bytes as the compressed envelope (UInt16 length and
// text), fastest level, one reused stream per direction.
void RawZlib(benchmark::State& state, const std::string& text) {
  std::string plain(2, '\0');
  plain[0] = static_cast<char>(text.size());
  plain[1] = static_cast<char>(text.size() >> 8);
  plain += text;
  z_stream d{}, i{};
  deflateInit(&d, Z_BEST_SPEED);
  inflateInit(&i);
  std::string packed(deflateBound(&d, plain.size()), '\0'), back(plain.size(), '\0');
  for (auto _ : state) {
    deflateReset(&d);
    d.next_in = reinterpret_cast<Bytef*>(plain.data());
    d.avail_in = static_cast<uInt>(plain.size());
    d.next_out = reinterpret_cast<Bytef*>(packed.data());
    d.avail_out = static_cast<uInt>(packed.size());
    deflate(&d, Z_FINISH);
    inflateReset(&i);
    i.next_in = reinterpret_cast<Bytef*>(packed.data());
    i.avail_in = static_cast<uInt>(d.total_out);
    i.next_out = reinterpret_cast<Bytef*>(back.data());
    i.avail_out = static_cast<uInt>(back.size());
    inflate(&i, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(back.data());
  }
  if (back != plain) state.SkipWithError("zlib did not give the text back");
  deflateEnd(&d);
  inflateEnd(&i);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// A list as a server sends it: compact items with offers of 60 to 400 bytes.
std::string CompactList(int count) {
  std::vector<TMsgItem> items(static_cast<size_t>(count));
  TMsgList list;
  for (int k = 0; k < count; ++k) {
    TMsgItem& it = items[static_cast<size_t>(k)];
    it.PubTime = 0x5A8C6B21u + static_cast<uint32_t>(k);
    it.Serial = static_cast<uint16_t>(k);
    it.AuxB = 0x10000 + k;
    it.Category = k % 2 ? 20003 : 20004;
    it.Location = 330100 + k % 50;
    it.AuxC = k;
    it.SetContent(OfferText(60 + static_cast<size_t>(k * 37 % 340)));
    it.SetTel("1380013" + std::to_string(8000 + k % 1000));
    it.SetPublisher(Utf8ToGbk("王师傅"));
    list.AddData(it.SaveCompactToString());
  }
  return list.SaveToString();
}

// Texts: also opens the three texts of every item, as the board does when it
// takes a page.
void ListDecode(benchmark::State& state, const std::string& data, int count, bool texts = false) {
  for (auto _ : state) {
    TMsgList list;
    list.LoadFromString(data);
    if (texts) {
      for (int i = 0; i < list.Count(); ++i) {
        const TMsgItem& it = *list.Items(i);
        benchmark::DoNotOptimize(it.GetContent().size() + it.GetTel().size() + it.GetPublisher().size());
      }
    }
    benchmark::DoNotOptimize(list.Count());
  }
  TMsgList check;
  check.LoadFromString(data);
  if (check.Count() != count) state.SkipWithError("wrong item count");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.SetItemsProcessed(state.iterations() * count);
}

void Register() {
  auto add = [](const std::string& name, const std::string& yard, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); });
    if (!yard.empty()) Yardsticks()[name].push_back(yard);
  };
  static const std::vector<TText> texts = Texts();
  std::map<size_t, bool> sizes;
  for (const TText& t : texts) {
    const size_t n = t.text.size();
    const std::string memcpyName = "memcpy/" + std::to_string(n);
    if (!sizes[n]) {
      sizes[n] = true;
      add(memcpyName, "", [n](benchmark::State& s) { Memcpy(s, n); });
    }
    std::string name = "envelope/";
    name += t.label;
    add(name, memcpyName, [&t](benchmark::State& s) { EnvelopeRoundTrip(s, t); });
    // Versions 17 to 23 also on the portable path where the vector path is taken.
    if (t.version >= 17 && MsgEnvelope::HasVectorPath())
      add("envelope-portable/" + t.label, memcpyName, [&t](benchmark::State& s) { EnvelopeRoundTrip(s, t, false); });
    if (t.version == 2 && n >= 256) {
      const std::string zname = "zlib-raw/" + std::to_string(n);
      add(zname, memcpyName, [&t](benchmark::State& s) { RawZlib(s, t.text); });
      Yardsticks()[name].push_back(zname);
    }
  }
  static const std::string page = CompactList(10), big = CompactList(1000);
  for (const auto& [label, data, count] : {std::tuple{"page10", &page, 10}, std::tuple{"list1000", &big, 1000}}) {
    const std::string memcpyName = "memcpy/" + std::to_string(data->size());
    const std::string* d = data;
    const int c = count;
    add(memcpyName, "", [d](benchmark::State& s) { Memcpy(s, d->size()); });
    add(std::string("msglist/") + label, memcpyName, [d, c](benchmark::State& s) { ListDecode(s, *d, c); });
    add(std::string("msglist/") + label + "+texts", memcpyName,
        [d, c](benchmark::State& s) { ListDecode(s, *d, c, true); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  bench::RatioOptions options;
  options.cpuTime = true;  // nothing here waits on a peer; CPU time is steadier on a shared machine
  options.yardsticksOf = [](const std::string& name) {
    auto it = Yardsticks().find(name);
    return it == Yardsticks().end() ? std::vector<std::string>{} : it->second;
  };
  return bench::RunWithRatios(argc, argv, options);
}
