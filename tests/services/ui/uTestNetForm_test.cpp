// The network diagnostics window on the offscreen platform, against peers on
// loopback: the layout, both sequences appending to the log while the window
// keeps serving events, and closing during a sequence.
#include "services/ui/uTestNetForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "tests/support/DnsTestServer.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

using testsupport::DnsReplyWriter;
using testsupport::DnsTestQuery;
using testsupport::DnsTestServer;
using testsupport::HttpTestServer;
using testsupport::LocalExchange;
using testsupport::TempDir;
using testsupport::UdpTestPeer;

namespace {

QStringList LogLines(const TfrmChecknet& form) {
  return form.MemoLog->toPlainText().split('\n');
}

bool TwinEnabled(const TfrmChecknet& form, QPushButton* button) {
  TPaintBox* twin = form.TwinOf(*button);
  return twin && twin->isEnabled();
}

// Peers for every check to succeed: the machine's files, a site given by its
// address, a DNS responder, the site's page, a probe peer and the exchange.
class ChecknetForm : public ::testing::Test {
 protected:
  ChecknetForm()
      : dns_(
            [](const DnsTestQuery& q) -> std::optional<std::string> {
              return DnsReplyWriter(q).A(q.Name, "192.0.2.10").A(q.Name, "192.0.2.11").Bytes();
            },
            "127.0.0.191"),
        site_("127.0.0.192"),
        probe_([](const std::string&) { return std::string(47, '\0'); }, "127.0.0.193"),
        exchange_({"127.0.0.193"}) {
    std::ofstream(dir_.File("route"))
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        << "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    std::ofstream(dir_.File("resolv.conf")) << "nameserver 192.0.2.53\n";
    site_.Route("/", HttpTestServer::Reply(200, "OK", {}, "<title>" + Utf8ToGbk("本地站点") + "</title>"));
    options_.Sites = {{"127.0.0.192", "LO", "本地站点"}};
    options_.DnsServer = dns_.Addr();
    options_.DnsPort = dns_.Port();
    options_.HttpPort = site_.Port();
    options_.ServiceHost = "127.0.0.193";
    options_.Servers = {"127.0.0.193"};
    options_.ProbePort = probe_.Port();
    options_.MessagePort = exchange_.Port();
    options_.ResolvConfPath = dir_.File("resolv.conf");
    options_.RouteTablePath = dir_.File("route");
    options_.TcpWaitMs = 3000;
  }

  TempDir dir_;
  DnsTestServer dns_;
  HttpTestServer site_;
  UdpTestPeer probe_;
  LocalExchange exchange_;
  TNetCheckOptions options_;
};

TEST_F(ChecknetForm, LayoutOfTheWindow) {
  TfrmChecknet form(options_);
  form.show();
  EXPECT_EQ(form.windowTitle().toStdString(), "对话框 - 驿途全配通");
  EXPECT_EQ(form.btnCheckNormal->text().toStdString(), "普通网络检查");
  EXPECT_EQ(form.btnCheckQPT->text().toStdString(), "驿途网络检查");
  EXPECT_EQ(form.btnCancel->text().toStdString(), "关闭");
  // The window fills the screen; the close button keeps to the bar's right end.
  EXPECT_EQ(form.TwinOf(*form.btnCheckNormal)->geometry(), QRect(2, 0, 120, 32));
  EXPECT_EQ(form.TwinOf(*form.btnCheckQPT)->geometry(), QRect(122, 0, 120, 32));
  EXPECT_EQ(form.TwinOf(*form.btnCancel)->geometry(), QRect(form.pnlbtn->width() - 76, 0, 75, 32));
  EXPECT_EQ(form.MemoLog->geometry(), QRect(0, 0, form.width(), form.height() - form.pnlbtn->height()));
  EXPECT_TRUE(form.MemoLog->isReadOnly());
  EXPECT_EQ(form.MemoLog->font().pixelSize(), 12);
  EXPECT_TRUE(form.MemoLog->toPlainText().isEmpty());
}

TEST_F(ChecknetForm, BothSequencesAppendTheirLinesAndTheLogIsNeverCleared) {
  TfrmChecknet form(options_);
  form.show();

  // The buttons of both sequences stay disabled while one runs; closing does not.
  form.btnCheckNormalClick();
  EXPECT_TRUE(form.Running());
  EXPECT_FALSE(TwinEnabled(form, form.btnCheckNormal));
  EXPECT_FALSE(TwinEnabled(form, form.btnCheckQPT));
  EXPECT_TRUE(TwinEnabled(form, form.btnCancel));
  form.btnCheckQPTClick();  // ignored while the normal sequence runs
  form.WaitForSequence();
  EXPECT_TRUE(TwinEnabled(form, form.btnCheckNormal));
  EXPECT_TRUE(TwinEnabled(form, form.btnCheckQPT));
  const QStringList normal = LogLines(form);
  EXPECT_EQ(normal, (QStringList{"检查本机网关设置....成功",
                                 "附加信息:192.0.2.1(" + QString::fromStdString(GetLocalAddresses()) + ")",
                                 "检查本机DNS设置.....成功", "附加信息:192.0.2.53",
                                 "检查域名翻转........成功", "附加信息:LO 127.0.0.192",
                                 "检查UDP外发.........成功", "附加信息:LO 192.0.2.10,192.0.2.11",
                                 "检查TCP外连.........成功", "附加信息:127.0.0.192 127.0.0.192 本地站点"}));

  form.btnCheckQPTClick();
  form.WaitForSequence();
  EXPECT_EQ(LogLines(form).mid(10),
            (QStringList{"检查驿途域名翻转..成功", "附加信息:返回1", "检查驿途UDP通讯...成功",
                         "附加信息:网通", "检查驿途TCP通讯...成功", "附加信息:电信"}));
  testsupport::SaveScreenshot(form, "checknet_both_sequences");
  testsupport::SaveScreenshot(form, "checknet_both_sequences@2x", 2);
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "checknet"), std::vector<std::string>{});

  // A second normal run adds ten lines below what is there.
  form.btnCheckNormalClick();
  form.WaitForSequence();
  const QStringList all = LogLines(form);
  ASSERT_EQ(all.size(), 26);
  EXPECT_EQ(all.mid(16), normal);
}

TEST_F(ChecknetForm, ClosingDuringASequenceReturnsAtOnceAndStartsNoFurtherCheck) {
  // The probe peer stays silent for the window, so the service sequence is
  // held in its second check when the window closes; its third check (TCP)
  // must never reach the server.
  UdpTestPeer silent([](const std::string&) { return std::nullopt; }, "127.0.0.194");
  testsupport::TcpTestServer server([](testsupport::TcpPeerConnection& c) { c.ReceiveSome(1000); },
                                    "127.0.0.194");
  options_.Servers = {"127.0.0.194"};
  options_.ProbePort = silent.Port();
  options_.MessagePort = server.Port();
  options_.ProbeWindowMs = 1500;

  QPointer<TfrmChecknet> shown;
  bool closedWhileRunning = false;
  QTimer::singleShot(0, [&] {
    shown = TfrmChecknet::Window();
    ASSERT_TRUE(shown);
    shown->btnCheckQPTClick();
  });
  // Once the first check's lines are in, the second (the silent probe) runs.
  std::function<void()> closeWhenHeld = [&] {
    if (!shown || LogLines(*shown).size() < 2) {
      QTimer::singleShot(10, closeWhenHeld);
      return;
    }
    closedWhileRunning = shown->Running();
    shown->btnCancelClick();
  };
  QTimer::singleShot(10, closeWhenHeld);
  TfrmChecknet::Execute(options_);

  EXPECT_TRUE(closedWhileRunning);
  EXPECT_EQ(TfrmChecknet::Window(), nullptr);
  ASSERT_FALSE(shown.isNull());  // still waiting for its running check
  WaitForChecknetWindows();
  EXPECT_TRUE(shown.isNull());
  EXPECT_EQ(silent.Received().size(), 1u);  // the probe was sent
  EXPECT_EQ(server.Accepted(), 0);          // the TCP check never started
}

}  // namespace
