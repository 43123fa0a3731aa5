// The board exchanges and the pager against a scripted loopback server: the
// request fields each page sends, the positions older pages continue from,
// the reset flag, pages that carry more or fewer messages than asked, and a
// damaged list.
#include "board/uBoardExchange.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/uDM.h"
#include "app/uSession.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"
#include "tests/support/ExpectMessage.h"
#include "tests/support/LoopbackPeers.h"
#include "zrbase/ZRStream.h"

using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;

namespace {

// A list page of messages at positions First down to First - Count + 1 of
// a list; each message's text names its position.
std::string ListData(int32_t first, int32_t count) {
  // Sized once and never resized, so the address of each item handed to Add stays fixed until
  // SaveToString writes the list.
  std::vector<TMsgItem> items(static_cast<size_t>(count));
  TMsgList list;
  for (int32_t k = 0; k < count; ++k) {
    TMsgItem& item = items[static_cast<size_t>(k)];
    // Positions run downward from first: ListData(25, 12) yields texts "at 25" through "at 14",
    // the newest first, as the pager test checks.
    const int32_t position = first - k;
    item.PubTime = 0x5B8C6000u + static_cast<uint32_t>(position);
    // Serial and AuxB take part in the slot's key: for position 3, SlotsFollowTheMessage expects
    // 0x5B8C6003 + (3 << 32) + (7 << 48).
    item.Serial = static_cast<uint16_t>(position);
    item.AuxB = 0x10000 + 7;
    item.Category = mcFreight;
    item.Location = 40000;
    // Every third position is closed, so position 3 gives the msClosed that SlotsFollowTheMessage
    // checks.
    item.State = position % 3 == 0 ? msClosed : msOpen;
    item.SetContent("at " + std::to_string(position));
    item.SetTel("1380000" + std::to_string(position));
    item.SetPublisher("pub");
    list.Add(&item);
  }
  return list.SaveToString();
}

// An empty listData makes a page with no messages, which the pager treats as the end of the list.
TMPListResponse Page(bool reset, int32_t total, std::string listData) {
  TMPListResponse r;
  r.Reset = reset;
  r.Total = total;
  r.ListData = std::move(listData);
  return r;
}

// One request as the server read it.
struct Seen {
  // Only the member that matches command is filled; the other keeps its default values.
  uint8_t command = 0;
  TMPGetNew02Request getNew;
  TMPGetOld02Request getOld;
};

// The board's requests on a bare client: the scripted server needs no login.
class BareChannel : public TSessionChannel {
 public:
  explicit BareChannel(TTcpClient& client) : client_(client) {}
  // Passes each request straight to the client with no login step, so nothing here raises or
  // retries on ELoginRequired.
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    client_.Exchange(request, response);
  }

 private:
  TTcpClient& client_;
};

// Answers each request with the next scripted response and records it.
class ScriptedBoard {
 public:
  explicit ScriptedBoard(std::vector<TMPListResponse> answers)
      : answers_(answers.begin(), answers.end()),
        server_([this](TcpPeerConnection& c) { Serve(c); }, "127.0.0.51") {
    client_.SetHost(server_.Addr());
    client_.SetPort(server_.Port());
    client_.SetResponseTimeout(5000);
    client_.Open();
  }
  TSessionChannel& Client() { return channel_; }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void Serve(TcpPeerConnection& c) {
    for (;;) {
      // A short head, from a closed peer or a read that waited 5 seconds, ends this connection's
      // loop.
      std::string head = c.ReceiveExactly(3, 5000);
      if (head.size() < 3) return;
      Seen s;
      s.command = static_cast<uint8_t>(head[1]);
      // The body length depends on the command: 21 bytes for a GetNew request and 17 for anything
      // else, so any other command is read as GetOld.
      const size_t bodySize = s.command == TMPGetNew02Request::kCommand ? 21 : 17;
      const std::string body = c.ReceiveExactly(bodySize, 5000);
      if (s.command == TMPGetNew02Request::kCommand)
        s.getNew.LoadFromString(body);
      else
        s.getOld.LoadFromString(body);
      TMPListResponse answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
        // When the script runs out, the request is still recorded, but serving stops without
        // sending a reply.
        if (answers_.empty()) return;
        answer = answers_.front();
        answers_.pop_front();
      }
      if (!c.Send(answer.SaveToString())) return;
    }
  }

  // mutex_ and answers_ are declared before server_, so they already exist when server_'s handler
  // calls Serve.
  std::mutex mutex_;
  std::deque<TMPListResponse> answers_;  // guarded by mutex_
  std::vector<Seen> seen_;               // guarded by mutex_
  TcpTestServer server_;
  // client_ is declared after server_ so the constructor body can read server_'s address; channel_
  // follows client_ because it holds a reference to it.
  TTcpClient client_;
  BareChannel channel_{client_};
};

std::vector<std::string> Contents(const TBoardPage& page) {
  std::vector<std::string> out;
  for (const TMyMsgItem& m : page.Items) out.push_back(m.Content());
  return out;
}

// Trace: the total is 25 and the first page reads 12 (25 down to 14). The next start is 25 - 12 =
// 13 with 10 asked, and then 3 with only 3 asked. After that Read is 25, so nothing more is
// fetched.
TEST(BoardPager, NewestPageThenOlderPagesOfTen) {
  ScriptedBoard board({Page(false, 25, ListData(25, 12)), Page(false, 25, ListData(13, 10)),
                       Page(false, 25, ListData(3, 3))});
  TBoardExchange exchange(board.Client());
  TBoardPager pager(exchange);

  TBoardPage page = pager.Start(40000, bcFreight);
  EXPECT_FALSE(page.Reset);
  EXPECT_EQ(page.Total, 25);
  ASSERT_EQ(page.Items.size(), 12u);
  EXPECT_EQ(page.Items[0].Content(), "at 25");
  EXPECT_EQ(page.Items[11].Content(), "at 14");
  EXPECT_EQ(pager.Total(), 25);
  EXPECT_EQ(pager.Read(), 12);
  EXPECT_EQ(pager.NewestKey(), page.Items[0].Key);
  EXPECT_TRUE(pager.HasOlder());

  page = pager.Older();
  EXPECT_EQ(Contents(page).front(), "at 13");
  EXPECT_EQ(Contents(page).back(), "at 4");
  page = pager.Older();
  EXPECT_EQ(Contents(page), (std::vector<std::string>{"at 3", "at 2", "at 1"}));
  EXPECT_FALSE(pager.HasOlder());
  // Checked below: only three requests reach the server.
  EXPECT_EQ(pager.Older().Items.size(), 0u);  // nothing left: no request

  const std::vector<Seen> seen = board.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].command, 0x21);
  EXPECT_EQ(seen[0].getNew.Kind, bcFreight);
  EXPECT_EQ(seen[0].getNew.Region, 40000);
  EXPECT_EQ(seen[0].getNew.KnownTotal, 0);
  EXPECT_EQ(seen[0].getNew.NewestKey, 0);
  EXPECT_TRUE(seen[0].getNew.Flag);
  // FromEnd is the position of the first slot not read yet; Count at most 10.
  const struct { int32_t start, count; } older[] = {{13, 10}, {3, 3}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i + 1].command, 0x22);
    EXPECT_EQ(seen[i + 1].getOld.Kind, bcFreight);
    EXPECT_EQ(seen[i + 1].getOld.Region, 40000);
    EXPECT_EQ(seen[i + 1].getOld.Start, older[i].start);
    EXPECT_EQ(seen[i + 1].getOld.Count, older[i].count);
    EXPECT_TRUE(seen[i + 1].getOld.Flag);
  }
}

TEST(BoardPager, SlotsFollowTheMessage) {
  ScriptedBoard board({Page(false, 4, ListData(4, 4))});
  TBoardExchange exchange(board.Client());
  const TBoardPage page = exchange.FetchNew(40000, bcAll, 0, 0);
  ASSERT_EQ(page.Items.size(), 4u);
  const TMyMsgItem& m = page.Items[1];  // position 3
  EXPECT_EQ(m.LoadState, lsLoaded);
  EXPECT_EQ(m.PubTime, 0x5B8C6003u);
  // The key combines PubTime with the serial and auxiliary fields that ListData set for position
  // 3.
  EXPECT_EQ(m.Key, int64_t{0x5B8C6003} + (int64_t{3} << 32) + (int64_t{7} << 48));
  EXPECT_EQ(m.State, msClosed);
  EXPECT_EQ(m.Category, mcFreight);
  EXPECT_EQ(m.Location, 40000);
  EXPECT_EQ(m.Tel(), "13800003");
  EXPECT_EQ(m.Publisher(), "pub");
}

// A reset page clears Total, Read and NewestKey and stops paging. An empty older page also stops
// paging, and no third request follows it.
TEST(BoardPager, AResetOrAnEmptyPageEndsThePaging) {
  {
    ScriptedBoard board({Page(false, 30, ListData(30, 20)), Page(true, 30, ListData(10, 10))});
    TBoardExchange exchange(board.Client());
    TBoardPager pager(exchange);
    pager.Start(40000, bcAll);
    const TBoardPage page = pager.Older();
    EXPECT_TRUE(page.Reset);
    EXPECT_FALSE(pager.HasOlder());
    EXPECT_EQ(pager.Total(), 0);
    EXPECT_EQ(pager.Read(), 0);
    EXPECT_EQ(pager.NewestKey(), 0);
  }
  {
    ScriptedBoard board({Page(false, 30, ListData(30, 20)), Page(false, 30, "")});
    TBoardExchange exchange(board.Client());
    TBoardPager pager(exchange);
    pager.Start(40000, bcAll);
    EXPECT_TRUE(pager.Older().Items.empty());
    EXPECT_FALSE(pager.HasOlder());
    EXPECT_EQ(board.Requests().size(), 2u);
  }
}

// Slots are capped by the total. In the first case, 15 messages against a total of 13 keep 13 and
// leave nothing older. In the second, 10 have been read, so an older page of 12 keeps only the 3
// positions left, and Read reaches 13.
TEST(BoardPager, MessagesBeyondTheTotalHaveNoSlot) {
  // A newest page longer than the list, an older page longer than asked.
  ScriptedBoard board({Page(false, 13, ListData(13, 15)), Page(false, 13, ListData(3, 12))});
  TBoardExchange exchange(board.Client());
  TBoardPager pager(exchange);
  EXPECT_EQ(pager.Start(40000, bcAll).Items.size(), 13u);
  EXPECT_FALSE(pager.HasOlder());

  ScriptedBoard board2({Page(false, 13, ListData(13, 10)), Page(false, 13, ListData(3, 12))});
  TBoardExchange exchange2(board2.Client());
  TBoardPager pager2(exchange2);
  pager2.Start(40000, bcAll);
  EXPECT_EQ(pager2.Older().Items.size(), 3u);
  EXPECT_EQ(pager2.Read(), 13);
}

TEST(BoardExchange, ADamagedListFailsTheExchange) {
  // The bytes are not a valid list, so the exchange must throw, and ExpectMessage compares the
  // error text with the given GBK message.
  ScriptedBoard board({Page(false, 5, "ZRMX\x01\x00\x05\x00\x00\x00\x00")});
  TBoardExchange exchange(board.Client());
  testsupport::ExpectMessage([&] { exchange.FetchNew(40000, bcAll, 0, 0); },
                             testsupport::Gbk("无效的信息列表标记"));
}

}  // namespace
