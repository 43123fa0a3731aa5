#include "board/uBoardExchange.h"

#include <algorithm>

#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"

namespace {

// The page of a list response: its flag and total, and its messages decoded
// (an empty list field carries none).
TBoardPage PageOf(const TMPListResponse& response) {
  TBoardPage page;
  page.Reset = response.Reset;
  page.Total = response.Total;
  if (response.ListData.empty()) return page;
  TMsgList list;
  list.LoadFromString(response.ListData);
  page.Items.resize(static_cast<size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) page.Items[static_cast<size_t>(i)].Assign(*list.Items(i));
  return page;
}

}  // namespace

bool IsBoardCategory(int32_t category) {
  return category == bcAll || category == bcVehicle || category == bcFreight;
}

void TMyMsgItem::Assign(const TMsgItem& item) {
  Key = item.GetKey();
  PubTime = item.PubTime;
  Category = item.Category;
  Location = item.Location;
  State = item.State;
  Content = item.GetContent();
  Tel = item.GetTel();
  Publisher = item.GetPublisher();
  LoadState = lsLoaded;
}

TBoardPage TBoardExchange::FetchNew(int32_t city, int32_t category, int32_t knownTotal,
                                    int64_t newestKey) const {
  TMPGetNew02Request request;
  request.Kind = category;
  request.Region = city;
  request.KnownTotal = knownTotal;
  request.NewestKey = newestKey;
  request.Flag = true;
  TMPGetNew02Response response;
  channel_.Exchange(request, response);
  return PageOf(response);
}

TBoardPage TBoardExchange::FetchOld(int32_t city, int32_t category, int32_t fromEnd, int32_t count) const {
  TMPGetOld02Request request;
  request.Kind = category;
  request.Region = city;
  request.Start = fromEnd;
  request.Count = count;
  request.Flag = true;
  TMPGetOld02Response response;
  channel_.Exchange(request, response);
  return PageOf(response);
}

TBoardPage TBoardPager::Start(int32_t city, int32_t category) {
  city_ = city;
  category_ = category;
  total_ = 0;
  newestKey_ = 0;
  read_ = 0;
  TBoardPage page = exchange_.FetchNew(city, category, 0, 0);
  total_ = std::max(page.Total, 0);
  // The board keeps Total slots: messages beyond them have no slot.
  if (page.Items.size() > static_cast<size_t>(total_)) page.Items.resize(static_cast<size_t>(total_));
  read_ = static_cast<int32_t>(page.Items.size());
  if (!page.Items.empty()) newestKey_ = page.Items.front().Key;
  return page;
}

TBoardPage TBoardPager::Older() {
  if (!HasOlder()) return {};
  const int32_t fromEnd = total_ - read_;
  TBoardPage page = exchange_.FetchOld(city_, category_, fromEnd, std::min(kPageSize, fromEnd));
  if (page.Reset) {
    // The board empties its store; the page's messages then have no slot.
    total_ = 0;
    read_ = 0;
    newestKey_ = 0;
    return page;
  }
  if (page.Items.size() > static_cast<size_t>(fromEnd)) page.Items.resize(static_cast<size_t>(fromEnd));
  if (page.Items.empty()) {
    // Nothing came for positions the total promised: stop rather than ask again.
    read_ = total_;
    return page;
  }
  read_ += static_cast<int32_t>(page.Items.size());
  return page;
}
