// The main window's publish commands with the real compose windows against
// the local exchange: a user without the right is stopped before any window
// opens, an accepted offer, OK held back inside the interval, the
// exchange's refusal, and the refresh paused and resumed around the upload.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "app/uLogin.h"
#include "publish/ui/uNewMsgFreight.h"
#include "publish/ui/uNewMsgs.h"
#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

using namespace selectiontest;
using testsupport::LocalExchange;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kCity = 40000;

// Accepts every information box that opens while it lives and keeps the
// texts.
class BoxCloser {
 public:
  BoxCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts.push_back(box->text().toStdString());
        box->accept();
      }
    });
    timer_.start(10);
  }
  std::vector<std::string> texts;

 private:
  QTimer timer_;
};

// A logged-in client with a window to show messages over.
struct Client {
  Client(const LocalExchange& exchange, const char* user, const char* password) {
    dm = LocalExchange::NewDataModule(dir.Str(), exchange.Deploy());
    channel = std::make_unique<TClientChannel>(*dm);
    EXPECT_EQ(LoginOnce(*dm, user, password).Kind, TLoginOutcome::lkOk);
  }
  int Publish(int tag) {
    TPublishTarget target;
    target.Window = &window;
    target.BoardCity = kCity;
    target.PauseRefresh = [this] { steps.push_back("pause"); };
    target.ResumeRefresh = [this] { steps.push_back("resume"); };
    return PublishCommand(tag, *dm, *channel, target);
  }
  TempDir dir;
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TClientChannel> channel;
  TfrmDialog window;
  std::vector<std::string> steps;
};

class PublishCommandE2E : public ::testing::Test {
 protected:
  ~PublishCommandE2E() override { FreeComposeWindows(); }
  LocalExchange exchange_{{"127.0.0.90"}};
};

TEST_F(PublishCommandE2E, NoRightStopsBeforeAnyWindow) {
  TExchangeUser banned;
  banned.name = "banned";
  banned.password = "pw-banned";
  banned.region = kCity;
  banned.publishRight = -1;
  exchange_.Store().AddUser(banned);
  Client c(exchange_, "banned", "pw-banned");
  BoxCloser boxes;
  EXPECT_EQ(c.Publish(10), 0);
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"你被禁止发布信息，请咨询所属运营商"});
  EXPECT_EQ(TfrmNewMsgFreight::Window(), nullptr) << "no window was opened";
  EXPECT_TRUE(c.steps.empty());
}

TEST_F(PublishCommandE2E, AcceptedThenHeldBackThenRefused) {
  Client c(exchange_, U::kViewer, U::kViewerPassword);  // interval 60 s
  const int64_t before = exchange_.Store().OfferCount();
  {
    BoxCloser boxes;
    WhileModal<TfrmNewMsgs>([](TfrmNewMsgs& f) {
      f.rdoFreight->click();
      f.OfferF.txtNumber->setText("12");
      ClickTwin(f, *f.btnOK);
    });
    EXPECT_EQ(c.Publish(0), 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"发布成功"});
    EXPECT_EQ(c.steps, (std::vector<std::string>{"pause", "resume"}));
  }
  EXPECT_EQ(exchange_.Store().OfferCount(), before + 1);
  EXPECT_EQ(c.dm->Config().Value().UploadCount, 1);

  {
    // Inside the interval the window holds OK back and stays open.
    BoxCloser boxes;
    WhileModal<TfrmNewMsgs>([&boxes](TfrmNewMsgs& f) {
      ClickTwin(f, *f.btnOK);
      QTest::qWait(50);
      EXPECT_TRUE(f.isVisible());
      EXPECT_EQ(boxes.texts, std::vector<std::string>{"发布间隔时间未到，请过一会再发布"});
      ClickTwin(f, *f.cancel);
    });
    EXPECT_EQ(c.Publish(0), 0);
  }

  // The same account on another device: its window lets it through, the
  // exchange refuses.
  Client other(exchange_, U::kViewer, U::kViewerPassword);
  BoxCloser boxes;
  WhileModal<TfrmNewMsgs>([](TfrmNewMsgs& f) { ClickTwin(f, *f.btnOK); });
  EXPECT_EQ(other.Publish(0), 0);
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"发布被拒绝"});
  EXPECT_EQ(other.steps, (std::vector<std::string>{"pause", "resume"}));
  EXPECT_EQ(exchange_.Store().OfferCount(), before + 1);
  EXPECT_EQ(other.dm->Config().Value().UploadCount, 0);
}

}  // namespace
