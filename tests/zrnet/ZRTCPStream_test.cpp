// The TCP streams against loopback peers: short reads on close and time-out,
// the cache stream's buffering in both directions and its line reader.
#include "zrnet/ZRTCPStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "tests/support/ExpectMessage.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/RecordingSocketEntity.h"
#include "zrnet/ZRTCPClient.h"

using testsupport::RecordingSocketEntity;
using testsupport::ScopedSocketEntity;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;

using testsupport::ExpectMessage;
using testsupport::Gbk;

namespace {

// A client connected to a server running Session; streams use short limits.
struct Connection {
  explicit Connection(TcpTestServer::Session session) : server(std::move(session)) {
    client.Connect(server.Addr(), server.Port());
  }
  TZRTCPIOHandler* Handler() { return client.Handler(); }
  TcpTestServer server;
  TZRTCPClient client;
};

TEST(TCPStream, SizeAndPositionAreRefusedAndTheHandlerIsChecked) {
  TcpTestServer server([](TcpPeerConnection& c) { c.StaySilent(); });
  TZRTCPClient client;
  client.Connect(server.Addr(), server.Port());
  TZRTCPStream s(client.Handler());
  EXPECT_EQ(s.Timeout(), 30000);
  ExpectMessage([&] { s.GetPosition(); }, Gbk("不支持任何定位操作"));
  ExpectMessage([&] { s.Seek(0, soBeginning); }, Gbk("不支持任何定位操作"));
  ExpectMessage([&] { s.GetSize(); }, Gbk("不能确定大小"));
  ExpectMessage([&] { s.SetSize(0); }, Gbk("不允许改变大小"));

  char buf[4];
  TZRTCPStream none(nullptr);
  ExpectMessage([&] { none.Read(buf, 4); }, Gbk("处理器不存在"));
  TZRTCPIOHandler unopened;
  TZRTCPCacheStream unready(&unopened);
  ExpectMessage([&] { unready.Read(buf, 4); }, Gbk("处理器未初始化"));
  EXPECT_EQ(unready.Write(buf, 4), 4);  // only buffered so far
  ExpectMessage([&] { unready.FlushWrite(); }, Gbk("处理器未初始化"));
}

TEST(TCPStream, ReadRunsShortOnCloseAndTimeOutAndReadBufferFails) {
  Connection conn([](TcpPeerConnection& c) {
    c.ReceiveExactly(3, 2000);
    c.Send("0123456789");
    c.StaySilent();
  });
  TZRTCPStream s(conn.Handler());
  s.SetTimeout(150);
  EXPECT_EQ(s.Write("req", 3), 3);
  char buf[32];
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(s.Read(buf, 20), 6);  // the rest, then the limit runs out quietly
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
}

TEST(TCPCacheStream, ReadOfTenWithFourBufferedAndThePeerClosingReturnsFour) {
  Connection conn([](TcpPeerConnection& c) {
    c.Send("abcdefgh");
    c.Close();
  });
  TZRTCPCacheStream s(conn.Handler());
  s.SetTimeout(1000);
  char buf[16];
  ASSERT_EQ(s.Read(buf, 4), 4);
  ASSERT_EQ(s.ReadBuffered(), 4);
  EXPECT_EQ(s.Read(buf, 10), 4);
  EXPECT_EQ(std::string(buf, 4), "efgh");
  EXPECT_EQ(s.Read(buf, 10), 0);
  EXPECT_EQ(s.Read(buf, 0), 0);
}

TEST(TCPCacheStream, FieldByFieldReadsCostOneReceivePerRefill) {
  const std::string data = testsupport::PatternBytes(40000, 4);
  RecordingSocketEntity rec;
  ScopedSocketEntity use(&rec);
  Connection conn([&](TcpPeerConnection& c) {
    c.SendSegments({data.substr(0, 10), data.substr(10, 25000), data.substr(25010)}, 10);
    c.StaySilent();
  });
  TZRTCPCacheStream s(conn.Handler());
  s.SetTimeout(2000);
  std::string got;
  char field[4];
  // 4-byte fields, plus odd sizes that straddle the refills.
  const int32_t sizes[] = {4, 4, 1, 4, 7, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5000, 4, 3};
  size_t i = 0;
  while (got.size() < data.size()) {
    int32_t want = std::min<int32_t>(sizes[i++ % std::size(sizes)], static_cast<int32_t>(data.size() - got.size()));
    std::string piece(static_cast<size_t>(want), '\0');
    ASSERT_EQ(s.Read(piece.data(), want), want);
    got += piece;
  }
  EXPECT_EQ(got, data);
  // At least ten receives are needed (40000 / 4096); far fewer than the
  // thousands of fields, and no receive takes more than the buffer.
  EXPECT_GE(rec.recvCalls.load(), 10);
  EXPECT_LE(rec.recvCalls.load(), 40);
  for (int32_t n : rec.RecvSizes()) EXPECT_LE(n, 4096);
  s.SetTimeout(100);
  EXPECT_EQ(s.Read(field, 4), 0);  // a silent peer: the refill gives up quietly
}

// A peer that cuts the connection (a reset) fails the refill with the
// receive's error, whether the cut is there before the read or comes while
// the read waits; a short read would hide it as a close.
TEST(TCPCacheStream, ACutConnectionFailsTheRefillWithTheReceiveError) {
  auto cut = [](TcpPeerConnection& c) {
    linger l{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.Close();
  };
  struct Case {
    const char* what;
    bool cutBeforeTheRead;
  } cases[] = {{"cut before the read", true}, {"cut while the read waits", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> cutDone;
    Connection conn([&](TcpPeerConnection& p) {
      if (!c.cutBeforeTheRead) {
        p.ReceiveExactly(1, 2000);
        p.Pause(50);
      }
      cut(p);
      cutDone.set_value();
    });
    TZRTCPCacheStream s(conn.Handler());
    s.SetTimeout(2000);
    if (c.cutBeforeTheRead) {
      cutDone.get_future().wait();
      // The reset travels on loopback at once; a read now finds it waiting.
      ASSERT_EQ(CurrentSocketEntity()->SelectRead(conn.Handler()->Handle(), 2000), 1);
    } else {
      WriteString(s, "g");
    }
    char buf[4];
    try {
      s.Read(buf, 4);
      FAIL() << "no error";
    } catch (const EZRSocketEntity& e) {
      EXPECT_EQ(e.ErrorCode(), ECONNRESET);
      EXPECT_EQ(e.Message(), std::string("[Recv]") + std::strerror(ECONNRESET));
    }
  }
}

// Decoders read through the base class: fields the buffer holds are taken
// from it, but a request still waiting in the write buffer goes out before
// any field of its answer is read, buffered or not.
TEST(TCPCacheStream, FieldsReadThroughTheBaseSendThePendingRequestFirst) {
  Connection conn([](TcpPeerConnection& c) {
    c.Send("0123456789");
    if (c.ReceiveUntil("\r\n", 2000) == "next\r\n") c.Send("XY");
    c.StaySilent();
  });
  TZRTCPCacheStream cache(conn.Handler());
  cache.SetTimeout(1000);
  TStream& s = cache;
  char buf[16];
  s.ReadBuffer(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "01");
  WriteStrings(s, "next", "\r\n");
  EXPECT_EQ(cache.WriteBuffered(), 6);
  s.ReadBuffer(buf, 8);
  EXPECT_EQ(std::string(buf, 8), "23456789");
  EXPECT_EQ(cache.WriteBuffered(), 0);
  s.ReadBuffer(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "XY");
  EXPECT_EQ(cache.Consumed(), 12);
  EXPECT_EQ(cache.Received(), 12);
  cache.SetTimeout(50);
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
}

TEST(TCPCacheStream, WritesCollectUntilFullAndLargeWritesGoStraightOut) {
  RecordingSocketEntity rec;
  ScopedSocketEntity use(&rec);
  Connection conn([](TcpPeerConnection& c) { c.StaySilent(); });
  const std::string data = testsupport::PatternBytes(20000, 5);
  {
    TZRTCPCacheStream s(conn.Handler());
    EXPECT_EQ(s.Write(data.data(), 100), 100);
    EXPECT_EQ(s.WriteBuffered(), 100);
    EXPECT_TRUE(rec.SendSizes().empty());
    // 5000 more with 100 buffered: one full block goes, 1004 stay.
    EXPECT_EQ(s.Write(data.data() + 100, 5000), 5000);
    EXPECT_EQ(rec.SendSizes(), std::vector<int32_t>{4096});
    EXPECT_EQ(s.WriteBuffered(), 1004);
    // Filling the buffer exactly sends it.
    EXPECT_EQ(s.Write(data.data() + 5100, 3092), 3092);
    EXPECT_EQ(s.WriteBuffered(), 0);
    // From an empty buffer, whole blocks go straight out, the rest stays.
    EXPECT_EQ(s.Write(data.data() + 8192, 11808), 11808);
    EXPECT_EQ(rec.SendSizes(), (std::vector<int32_t>{4096, 4096, 4096, 4096}));
    EXPECT_EQ(s.WriteBuffered(), 11808 - 2 * 4096);
    EXPECT_EQ(s.Write(data.data(), 0), 0);
    EXPECT_EQ(s.Write(data.data(), -3), 0);
  }  // the destructor sends the rest
  EXPECT_EQ(rec.SendSizes(), (std::vector<int32_t>{4096, 4096, 4096, 4096, 3616}));
  conn.client.Close();
  ASSERT_TRUE(conn.server.WaitSessionsDone(1, 2000));
  EXPECT_EQ(conn.server.Received()[0], data);
}

TEST(TCPCacheStream, AReadSendsTheWrittenRequestFirst) {
  Connection conn([](TcpPeerConnection& c) {
    if (c.ReceiveUntil("\r\n", 2000) == "GET\r\n") c.Send("OK\r\n");
    c.StaySilent();
  });
  TZRTCPCacheStream s(conn.Handler());
  s.SetTimeout(1000);
  WriteStrings(s, "GET", "\r\n");
  WriteString(s, "");
  EXPECT_EQ(s.WriteBuffered(), 5);
  EXPECT_EQ(s.ReadUntil("\r\n", 10), "OK");
  EXPECT_EQ(s.WriteBuffered(), 0);
}

TEST(TCPCacheStream, DestructorSwallowsAFailedFinalSend) {
  RecordingSocketEntity rec;
  ScopedSocketEntity use(&rec);
  Connection conn([](TcpPeerConnection& c) { c.StaySilent(); });
  rec.FailWith(RecordingSocketEntity::Op::SendAll, EPIPE);
  {
    TZRTCPCacheStream s(conn.Handler());
    s.Write("abc", 3);
    EXPECT_THROW(s.FlushWrite(), EZRSocketEntity);
  }
  rec.Heal();
}

TEST(TCPCacheStream, ReadUntilFindsATerminatorSplitAcrossSegments) {
  Connection conn([](TcpPeerConnection& c) {
    c.SendSegments({"HTTP/1.1 200 OK\r", "\nContent-Length: 4\r\n\r\nbody"}, 50);
    c.StaySilent();
  });
  TZRTCPCacheStream s(conn.Handler());
  s.SetTimeout(1000);
  EXPECT_EQ(s.ReadUntil("\r\n", 100), "HTTP/1.1 200 OK");
  EXPECT_EQ(s.ReadUntil("\r\n", 100), "Content-Length: 4");
  EXPECT_EQ(s.ReadUntil("\r\n", 100), "");
  char body[4];
  ASSERT_EQ(s.Read(body, 4), 4);
  EXPECT_EQ(std::string(body, 4), "body");
}

TEST(TCPCacheStream, ReadUntilLimits) {
  struct Case {
    std::vector<std::string> segments;
    const char* terminator;
    int32_t maxLen;
    const char* result;  // null: the error below
    const char* error;
  } cases[] = {
      // A 20-character line with room for 10.
      {{"01234567890123456789\r\n"}, "\r\n", 10, nullptr, "在达到最大长度时未接收到结束符"},
      // Exactly MaxLen characters before the terminator are accepted.
      {{"0123456789\r\n"}, "\r\n", 10, "0123456789", nullptr},
      {{"01234", "56789", "\r", "\n"}, "\r\n", 10, "0123456789", nullptr},
      {{"0123456789\r", "\n"}, "\r\n", 9, nullptr, "在达到最大长度时未接收到结束符"},
      // The peer closes (or stays silent) before the terminator.
      {{"no end"}, "\r\n", 100, nullptr, "等待结束符时遇到读取超时或连接关闭"},
      {{}, "\r\n", 100, nullptr, "等待结束符时遇到读取超时或连接关闭"},
      // A terminator of several bytes that first appears partly.
      {{"a\r\nb\r", "\n\r\n\r\n"}, "\r\n\r\n", 50, "a\r\nb", nullptr},
      {{"abc"}, "\r\n", 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments.empty() ? std::string("(nothing)") : c.segments[0]);
    Connection conn([&](TcpPeerConnection& p) { p.SendSegments(c.segments, 20); });
    TZRTCPCacheStream s(conn.Handler());
    s.SetTimeout(300);
    if (c.result) {
      EXPECT_EQ(s.ReadUntil(c.terminator, c.maxLen), c.result);
    } else {
      ExpectMessage([&] { s.ReadUntil(c.terminator, c.maxLen); }, Gbk(c.error));
    }
  }
}

TEST(TCPCacheStream, ReadUntilOnASilentPeerGivesUpAfterTheTimeout) {
  Connection conn([](TcpPeerConnection& c) {
    c.Send("partial");
    c.StaySilent();
  });
  TZRTCPCacheStream s(conn.Handler());
  s.SetTimeout(150);
  ExpectMessage([&] { s.ReadUntil("\n", 100); }, Gbk("等待结束符时遇到读取超时或连接关闭"));
}

}  // namespace
