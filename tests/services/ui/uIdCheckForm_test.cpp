// The three look-up windows against a small HTTP server on loopback that
// plays the service: the identity check's every outcome (a match with its
// photograph, a mismatch that leaves the earlier result, a refusal, a silent
// service), the photograph's click to enlarge, the licence windows' checks
// before sending and their replies, the network choice; renderings of each.
#include "services/ui/uIdCheckForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>

#include "app/uDM.h"
#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeIdCheck.h"
#include "services/ui/UDriverCheck.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

using testsupport::HttpTestServer;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;

namespace {

// kId is the number whose match sets the labels that later outcomes must leave untouched; kId2 is
// sent in those later checks.
constexpr const char* kId = "11010519491231002X";
constexpr const char* kId2 = "110102198506151237";

// A portrait as the service would keep it.
std::string PortraitJpeg(QColor shirt) {
  // Draws a 96 by 128 picture and returns it as JPEG bytes at quality 85; the tests compare the
  // decoded photograph's size with 96x128, and only the shirt colour varies between calls.
  QImage image(96, 128, QImage::Format_RGB32);
  image.fill(QColor(200, 210, 225));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(shirt);
  p.drawEllipse(QRect(8, 92, 80, 70));
  p.setBrush(QColor(236, 200, 170));
  p.drawEllipse(QRect(26, 24, 44, 56));
  p.setBrush(QColor(40, 30, 25));
  p.drawChord(QRect(24, 18, 48, 36), 0, 180 * 16);
  p.drawEllipse(QRect(37, 46, 5, 4));
  p.drawEllipse(QRect(54, 46, 5, 4));
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // Saving through a QBuffer over bytes keeps the encoding in memory; no file is written.
  image.save(&buffer, "JPEG", 85);
  return bytes.toStdString();
}

// Shorthand for a 200 reply with text as its body, used for every service answer that is plain
// text.
std::string Body(const std::string& text) {
  return HttpTestServer::Reply(200, "OK", {}, text);
}

class CheckWindows : public ::testing::Test {
 protected:
  // The China Net host is the test server, and the other network's host is a loopback port with no
  // listener, so switching network gives a failure. IdChkChinaNet starts true so every form opens
  // on the test server.
  CheckWindows() : server_("127.0.0.61") {
    TDeploySettings deploy;
    deploy.IdCheckHostChinaNet = server_.Addr() + ":" + std::to_string(server_.Port());
    deploy.IdCheckHostCnc = "127.0.0.62:1";  // nobody there
    TdmMainOptions options;
    // Config and keys live in the per-test folder, so settings changed in one test are not seen by
    // another.
    options.ConfigPath = (dir_.Path() / "wmqpt.cfg").string();
    options.KeyDir = dir_.Path().string();
    options.Deploy = deploy;
    dm_ = std::make_unique<TdmMain>(std::move(options));
    dm_->Config().Update([&](TSettings& s) {
      s.Username = "demo";
      s.IdChkChinaNet = true;
    });
  }

  template <typename Form>
  std::unique_ptr<Form> Make() {
    auto form = std::make_unique<Form>(*dm_);
    // A 500 ms wait bounds each request, letting the silent-service test finish quickly; messages
    // land in messages_ with their titled flag instead of in a dialog, and the fixed 480 by 285
    // size is what the enlarged-photo geometry is computed from.
    form->Settings.WaitMs = 500;
    form->OnMessage = [this](const std::string& text, bool titled) { messages_.push_back({text, titled}); };
    form->resize(480, 285);
    return form;
  }

  // The identity check with a number and a name typed in.
  void Check(TfrmIdCheck& form, const char* id, const char* name) {
    form.txtId->setText(id);
    form.txtName->setText(QString::fromUtf8(name));
    // btnCheckClick is called directly, so a check runs even on a form that was never shown.
    form.btnCheckClick();
  }

  // Drops the titled flag; tests that care about it compare messages_ whole.
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& m : messages_) t.push_back(m.first);
    return t;
  }

  testsupport::TempDir dir_;
  HttpTestServer server_;
  std::unique_ptr<TdmMain> dm_;
  std::vector<std::pair<std::string, bool>> messages_;
};

TEST_F(CheckWindows, IdentityMatchShowsThePersonAndPhotograph) {
  // Status "03" followed by "1" is the reply after which the form asks for the photograph; with
  // "0" instead (next test) no photograph is requested.
  server_.Route(IdCheckWire::kIdentityPath, Body("OK\r\n03\r\n1"));
  server_.Route(IdCheckWire::kPhotoPath, HttpTestServer::Reply(200, "OK", {"Content-Type: image/jpeg"},
                                                               PortraitJpeg(QColor(30, 90, 160))));
  auto form = Make<TfrmIdCheck>();
  form->show();
  Check(*form, kId, "张三");
  EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kMatch});
  EXPECT_EQ(form->lblName->text(), "张三");
  EXPECT_EQ(form->lblSex->text(), "女");
  EXPECT_EQ(form->lblBirthday->text(), "1949年12月31日");
  EXPECT_EQ(form->lblLocation->text(), "北京市朝阳区");
  EXPECT_EQ(form->lblId->text(), kId);
  ASSERT_FALSE(form->Photo().isNull());
  EXPECT_EQ(form->Photo().size(), QSize(96, 128));
  EXPECT_FALSE(form->imgPhoto->pixmap().isNull());
  EXPECT_EQ(form->pgbMain->value(), 100);
  EXPECT_TRUE(form->isEnabled());
  EXPECT_TRUE(form->pnlInput->isVisible());
  EXPECT_FALSE(form->pnlProgress->isVisible());

  // What went out: the form in its order, and the photograph of that number.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Path, IdCheckWire::kIdentityPath);
  // The expected body is rebuilt from IdentityFields with the name in GBK: fields joined with "&",
  // and each value after its first "=" URL-encoded, so the check follows the field list rather
  // than a copy of it.
  TIdCheckInput input{kId, Utf8ToGbk("张三")};
  const TStringList fields = IdentityFields(form->Settings, "demo", input);
  std::string body;
  for (int i = 0; i < fields.Count(); ++i) {
    const size_t eq = fields[i].find('=');
    body += (i ? "&" : "") + fields[i].substr(0, eq + 1) + URLEncode(fields[i].substr(eq + 1));
  }
  EXPECT_EQ(requests[0].Body, body);
  // The photograph is requested second, with the number and the account name in the query.
  EXPECT_EQ(requests[1].Path, std::string(IdCheckWire::kPhotoPath) + "?id=" + kId + "&username=demo");

  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "idcheck_match").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "idcheck_match@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*form, "idcheck_match"), std::vector<std::string>{});

  // A click enlarges the photograph over the result area, the next restores it.
  QTest::mouseClick(form->imgPhoto, Qt::LeftButton);
  EXPECT_TRUE(form->PhotoEnlarged());
  // Enlarged, the panel starts 44 pixels down with an 8-pixel margin on each side and ends above
  // the bar: at 480 by 285 that is 464 wide and 285 - kBarHeight - 52 high.
  EXPECT_EQ(form->pnlPhoto->geometry(), QRect(8, 44, 480 - 16, 285 - kBarHeight - 44 - 8));
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "idcheck_enlarged").isEmpty());
  QTest::mouseClick(form->imgPhoto, Qt::LeftButton);
  // The second click returns the panel to the photograph's own 96 by 128.
  EXPECT_EQ(form->pnlPhoto->size(), QSize(96, 128));
}

// End to end: the exchange's own identity site on its HTTP server.
TEST_F(CheckWindows, IdentityAgainstTheExchangeSite) {
  // The site takes checks of accounts logged in on the message server: here
  // the window's account is, from the address the window asks from.
  TIdCheckSiteOptions siteOptions;
  siteOptions.LiveSession = [](const std::string& user, const std::string& peer) {
    return user == "demo" && peer == "127.0.0.1";
  };
  TIdCheckSite site(siteOptions);
  THttpServerOptions options;
  options.Addresses = {"127.0.0.64"};
  TExchangeHttp http(options);
  site.Install(http);
  http.Start();
  auto form = Make<TfrmIdCheck>();
  // Overridden after Make, so this form talks to the exchange's site instead of the fixture's
  // server.
  form->Settings.HostChinaNet = "127.0.0.64:" + std::to_string(http.Port());
  form->show();

  Check(*form, "110101198005120137", "王建国");
  EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kMatch});
  EXPECT_EQ(form->lblName->text(), "王建国");
  EXPECT_EQ(form->lblSex->text(), "男");
  EXPECT_EQ(form->lblBirthday->text(), "1980年05月12日");
  EXPECT_EQ(form->lblLocation->text(), "北京市东城区");
  EXPECT_EQ(form->Photo().size(), QSize(96, 128));
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "idcheck_exchange").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "idcheck_exchange@2x", 2).isEmpty());

  // A mismatch is charged and leaves the result of the match.
  messages_.clear();
  Check(*form, "310104199203080245", "王建国");
  EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kMismatch});
  EXPECT_EQ(form->lblName->text(), "王建国");
  EXPECT_EQ(form->lblId->text(), "110101198005120137");
  EXPECT_FALSE(form->Photo().isNull());
  // Two charges: one for the match and one for the mismatch.
  EXPECT_EQ(site.Charges("demo"), 2);
}

TEST_F(CheckWindows, IdentityOtherOutcomesLeaveTheEarlierResult) {
  // A match whose last line is "0" sets the labels without fetching a photograph; every case below
  // must leave those labels and that number as they are.
  server_.Route(IdCheckWire::kIdentityPath, Body("OK\r\n03\r\n0"));
  auto form = Make<TfrmIdCheck>();
  Check(*form, kId, "张三");
  ASSERT_EQ(form->lblName->text(), "张三");
  EXPECT_TRUE(form->Photo().isNull());
  EXPECT_EQ(server_.Requests().size(), 1u);  // no photograph asked for

  // "01" and "02" give their own texts, the unknown "09" shows nothing, an empty body is a
  // failure, and any other body is a refusal shown after the refusal prefix, decoded from GBK,
  // with the invalid byte 0xFF turned into U+FFFD.
  struct {
    std::string reply;
    std::string message;  // empty: none
  } cases[] = {
      {"OK\r\n01", IdCheckText::kNoSuchNumber},
      {"OK\r\n02", IdCheckText::kMismatch},
      {"OK\r\n09", ""},
      {"", IdCheckText::kFailed},
      {Utf8ToGbk("用户不存在"), std::string(IdCheckText::kRefusedPrefix) + "用户不存在"},
      {"ERR\xFF", std::string(IdCheckText::kRefusedPrefix) + "ERR\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.Route(IdCheckWire::kIdentityPath, Body(c.reply));
    messages_.clear();
    Check(*form, kId2, "李四");
    EXPECT_EQ(Texts(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_EQ(form->lblName->text(), "张三");
    EXPECT_EQ(form->lblId->text(), kId);
    // The form is enabled again after every outcome.
    EXPECT_TRUE(form->isEnabled());
  }
}

// The number is empty, is 17 characters instead of 18, or is an 18-character number the form
// rejects, or the name holds a character GBK cannot encode; each is refused with its own message
// before anything is sent.
TEST_F(CheckWindows, IdentityRefusedBeforeSending) {
  auto form = Make<TfrmIdCheck>();
  struct {
    const char* id;
    const char* name;
    const char* message;
  } cases[] = {
      {"", "张三", IdCheckText::kMissingInput},
      {"11010519491231002", "张三", IdCheckText::kWrongLength},
      {"110105194912310021", "张三", IdCheckText::kInvalidNumber},
      {kId, "张\xF0\x9F\x98\x80", IdCheckText::kNameNotGbk},
  };
  for (const auto& c : cases) {
    messages_.clear();
    Check(*form, c.id, c.name);
    EXPECT_EQ(Texts(), std::vector<std::string>{c.message});
  }
  EXPECT_TRUE(server_.Requests().empty());

  // The number field takes digits and X only.
  form->txtId->clear();
  // Keys other than digits, x and X are dropped, so "12a3-x X" becomes "123xX".
  QTest::keyClicks(form->txtId, "12a3-x X");
  EXPECT_EQ(form->txtId->text(), "123xX");
}

// After a match, a photograph that is not a JPEG, stops halfway through its stated length, has no
// length, or is a 404 leaves Photo() null, while the match text and labels still appear.
TEST_F(CheckWindows, IdentityPhotographThatIsNoPictureIsLeftOut) {
  server_.Route(IdCheckWire::kIdentityPath, Body("OK\r\n03\r\n1"));
  const std::string jpeg = PortraitJpeg(Qt::red);
  struct {
    const char* what;
    std::string reply;
  } photos[] = {
      {"not a JPEG", Body("<html>no picture</html>")},
      {"truncated", HttpTestServer::Reply(200, "OK", {"Content-Length: " + std::to_string(jpeg.size())},
                                          jpeg.substr(0, jpeg.size() / 2), false)},
      {"no length", HttpTestServer::Reply(200, "OK", {}, jpeg, false)},
      {"missing", HttpTestServer::Reply(404, "Not Found", {}, "")},
  };
  auto form = Make<TfrmIdCheck>();
  for (const auto& p : photos) {
    SCOPED_TRACE(p.what);
    server_.Route(IdCheckWire::kPhotoPath, p.reply);
    messages_.clear();
    Check(*form, kId, "张三");
    EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kMatch});
    EXPECT_TRUE(form->Photo().isNull());
    EXPECT_EQ(form->lblLocation->text(), "北京市朝阳区");
  }
}

TEST_F(CheckWindows, IdentityServiceThatNeverAnswers) {
  // The server accepts the connection and never replies; within the 500 ms wait the check ends as
  // a failure, and the form is usable again.
  TcpTestServer silent([](TcpPeerConnection& c) { c.StaySilent(); }, "127.0.0.63");
  auto form = Make<TfrmIdCheck>();
  form->Settings.HostChinaNet = "127.0.0.63:" + std::to_string(silent.Port());
  Check(*form, kId, "张三");
  EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kFailed});
  EXPECT_TRUE(form->isEnabled());
  EXPECT_FALSE(form->pnlProgress->isVisible());

  // The other network goes to its own endpoint (nobody listens there).
  messages_.clear();
  form->show();
  // The network choice is stored in the settings at once, and the next check goes to the host with
  // no listener.
  form->rdoCncGroup->setChecked(true);
  EXPECT_FALSE(dm_->Config().Value().IdChkChinaNet);
  Check(*form, kId, "张三");
  EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kFailed});
}

TEST_F(CheckWindows, DriverLicence) {
  server_.Route(IdCheckWire::kDriverPath, Body(Utf8ToGbk("OK 驾驶证状态正常")));
  auto form = Make<Tfrmdrivercheck>();
  form->show();
  EXPECT_TRUE(form->mnuChinaNet->isChecked());
  // Thirty-one regions with none chosen at first; index 1 is later sent as region 120000.
  EXPECT_EQ(form->cboProvince->count(), 31);
  EXPECT_EQ(form->cboProvince->currentIndex(), -1);

  // Each refusal appears as a titled message, moves the focus to the field to correct, and leaves
  // the button enabled; none of them sends a request.
  struct {
    int province;
    const char* id;
    const char* name;
    const char* message;
    QWidget* focus;
  } refused[] = {
      {-1, kId, "李四", IdCheckText::kDriverNoRegion, form->cboProvince},
      {0, "1101051949123100", "李四", IdCheckText::kDriverBadNumber, form->txtId},  // 16 characters
      {0, kId, " ", IdCheckText::kDriverNoName, form->txtName},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    messages_.clear();
    form->cboProvince->setCurrentIndex(c.province);
    form->txtId->setText(c.id);
    form->txtName->setText(QString::fromUtf8(c.name));
    form->btnCheckClick();
    EXPECT_EQ(messages_, (std::vector<std::pair<std::string, bool>>{{c.message, true}}));
    EXPECT_EQ(form->focusWidget(), c.focus);
    EXPECT_TRUE(form->btnCheck->isEnabled());  // ready for the corrected entry
  }
  EXPECT_TRUE(server_.Requests().empty());

  messages_.clear();
  form->cboProvince->setCurrentIndex(1);  // 天津市
  form->txtName->setText("李四");
  // The number is still kId from the last refused case; the menu action sends the check, and the
  // GBK reply is shown decoded.
  form->mnuCheck->trigger();
  EXPECT_EQ(Texts(), std::vector<std::string>{"OK 驾驶证状态正常"});
  ASSERT_EQ(server_.Requests().size(), 1u);
  const std::string body = server_.Requests()[0].Body;
  // Only the account name comes before the CRC field; region, number and GBK-encoded name are
  // looked for later in the body.
  EXPECT_EQ(body.substr(0, body.find("&CRC=")), "username=demo");
  EXPECT_NE(body.find("&diqu=120000&hao=" + std::string(kId) + "&name=" + URLEncode(Utf8ToGbk("李四"))),
            std::string::npos);
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "drivercheck").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "drivercheck@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*form, "drivercheck"), std::vector<std::string>{});

  // No answer: "网络不通！"; choosing 网通 is stored.
  messages_.clear();
  form->mnuCncGroup->trigger();
  EXPECT_FALSE(dm_->Config().Value().IdChkChinaNet);
  // After the switch, the same entry goes to the host with no listener and is reported as no
  // network.
  form->btnCheckClick();
  EXPECT_EQ(Texts(), std::vector<std::string>{IdCheckText::kNoNetwork});
}

TEST_F(CheckWindows, VehicleLicence) {
  auto form = Make<TfrmCarNoCheck>();
  form->show();
  EXPECT_EQ(form->cboCarType->currentText(), "大型车辆");
  EXPECT_EQ(form->cboCarType->count(), 4);

  // Cases in order: no region, an empty plate, a five-character plate, and a three-digit engine
  // number; each gives its own message and sends nothing.
  struct {
    int province;
    const char *plate, *engine, *frame, *message;
  } refused[] = {
      {-1, "A12345", "1234", "5678", IdCheckText::kCarNoRegion},
      {3, "", "1234", "5678", IdCheckText::kCarNoPlate},
      {3, "A1234", "1234", "56", IdCheckText::kCarPlateLength},
      {3, "A12345", "123", "5678", IdCheckText::kCarEngineLength},
  };
  for (const auto& c : refused) {
    messages_.clear();
    form->cboProvince->setCurrentIndex(c.province);
    form->edtChepai->setText(c.plate);
    form->edtFadong->setText(c.engine);
    form->edtShibie->setText(c.frame);
    form->btnCheckClick();
    EXPECT_EQ(Texts(), std::vector<std::string>{c.message});
  }
  EXPECT_TRUE(server_.Requests().empty());
  // Choosing index 3 in the last refused case also set the plate's prefix label, which is later
  // sent in front of the typed plate.
  EXPECT_EQ(form->lblChepai->text(), "晋");

  // Characters past code 128 do not get into the plate.
  form->edtChepai->clear();
  QTest::keyClicks(form->edtChepai, "A1");
  QKeyEvent wide(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("晋"));
  QApplication::sendEvent(form->edtChepai, &wide);
  QTest::keyClicks(form->edtChepai, "2345");
  EXPECT_EQ(form->edtChepai->text(), "A12345");

  struct {
    std::string reply, message;
  } replies[] = {
      {"ok", "ok"},
      {Utf8ToGbk("无此车辆"), "无此车辆"},
  };
  for (const auto& r : replies) {
    server_.Route(IdCheckWire::kCarPath, Body(r.reply));
    messages_.clear();
    // The plate A12345 typed above and the frame number 5678 left over from the last refused case
    // are reused; only the type and engine number are set here.
    form->cboCarType->setCurrentIndex(2);
    form->edtFadong->setText("1234");
    form->btnCheckClick();
    EXPECT_EQ(Texts(), std::vector<std::string>{r.message});
  }
  const std::string body = server_.Requests().back().Body;
  // The prefix label and the typed plate are sent together in one chepai field, and type index 2
  // is sent GBK-encoded and URL-encoded in carType.
  EXPECT_NE(body.find("&diqu=140000&chepai=" + URLEncode(Utf8ToGbk("晋")) +
                      "A12345&fadong=1234&shibie=5678&carType=" + URLEncode(Utf8ToGbk("挂车"))),
            std::string::npos);
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "carnocheck").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form, "carnocheck@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*form, "carnocheck"), std::vector<std::string>{});
}

}  // namespace
