// In-memory stand-ins for the view's tests: a session channel that answers
// with canned responses and records the packets it was sent, and a board
// of slots with a selection that counts its refresh pauses and reloads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uViewLogic.h"
#include "protocol/uMsgBase.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"

namespace viewfakes {

// Answers each request with the response a handler fills; records the
// packets it was sent.
class FakeChannel : public TSessionChannel {
 public:
  std::function<void(const TMPRequest&, TMsgBase&)> Answer;
  std::vector<std::string> Packets;
  int LoginRequiredTimes = 0;  // raise ELoginRequired this many times first

  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    if (LoginRequiredTimes > 0) {
      --LoginRequiredTimes;
      throw ELoginRequired();
    }
    Packets.push_back(MPPacket(request));
    if (Answer) Answer(request, response);
  }
};

class FakeBoard : public TSelectedSlot, public TBoardPause {
 public:
  std::vector<TMyMsgItem> Slots;
  int32_t Sel = 0;
  int32_t TotalCount = 0;
  bool List = true;  // a city's list (false: a search result)
  int32_t City = 40192;
  int32_t Category = 20004;
  int Pauses = 0, Resumes = 0;
  std::vector<int64_t> Reloaded;  // the keys whose slots were to load again

  TMyMsgItem* Selected() override {
    return Sel >= 0 && Sel < static_cast<int32_t>(Slots.size()) ? &Slots[static_cast<size_t>(Sel)] : nullptr;
  }
  TSlotPlace Place() const override { return {TotalCount - Sel, List ? City : 0, Category}; }
  void Reload(int64_t key) override { Reloaded.push_back(key); }
  void PauseRefresh() override { ++Pauses; }
  void ResumeRefresh() override { ++Resumes; }
};

inline TMyMsgItem Loaded(int64_t key, const std::string& tel, const std::string& publisher,
                         uint16_t state = msOpen) {
  TMyMsgItem s;
  s.Key = key;
  s.LoadState = lsLoaded;
  s.State = state;
  s.Category = mcFreight;
  s.Location = 40192;
  s.SetContent(Utf8ToGbk("广州到北京 10吨"));
  s.SetTel(tel);
  s.SetPublisher(publisher);
  return s;
}

// The telephone answer as the server sends it (enveloped texts).
inline void TelAnswer(TMsgBase& response, const std::string& tel, const std::string& publisher) {
  auto& r = dynamic_cast<TMPGetMsgItemTel01Response&>(response);
  r.Tel = tel;
  if (!r.Tel.empty()) TMsgEncoder::Encrypt(r.Tel, 1);
  r.Publisher = publisher;
  if (!r.Publisher.empty()) TMsgEncoder::Encrypt(r.Publisher, 1);
}

template <class T>
T Decode(const std::string& packet) {
  T request;
  request.LoadFromString(packet.substr(3));
  return request;
}

}  // namespace viewfakes
