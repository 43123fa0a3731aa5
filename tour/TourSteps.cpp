#include "tour/TourSteps.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include "board/ui/uMain.h"
#include "protocol/uMsgItem.h"
#include "services/uCall.h"
#include "services/ui/uCallForm.h"
#include "services/ui/uIdCheckForm.h"
#include "services/ui/uTestNetForm.h"
#include "zrbase/ZRSysUtils.h"

namespace tour_look {

namespace {
const QString kTitle = "驿途全配通";
}  // namespace

QString Dialog(const char* caption) {
  return QString::fromUtf8(caption) + " - " + kTitle;
}

// GUI thread: the main window, null before the login.
TfrmMain* MainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* main = qobject_cast<TfrmMain*>(w); main && main->isVisible()) return main;
  return nullptr;
}

// GUI thread: the main window is on top and the board's page shows rows,
// every one of them loaded.
bool BoardPageShown() {
  TfrmMain* main = MainWindow();
  if (!main || TTourDriver::TopWindow() != main) return false;
  TBoard& board = main->Board();
  const TBoardView& view = main->View();
  if (board.Total() <= 0 || board.Count() <= 0) return false;
  const int32_t last = std::min(view.TopIndex() + view.RowsPerPage(), board.Count());
  for (int32_t i = view.TopIndex(); i < last; ++i)
    if (board.Store()[i].LoadState != lsLoaded) return false;
  return true;
}

// GUI thread: the status line of the main window.
QString Prompt() {
  TfrmMain* main = MainWindow();
  return main ? main->lblPrompt->text() : QString();
}

// GUI thread: the point of the first open freight offer of another user on
// the page shown (in the board's coordinates), or (-1, -1).
QPoint OfferRow() {
  TfrmMain* main = MainWindow();
  if (!main) return {-1, -1};
  TBoard& board = main->Board();
  const TBoardView& view = main->View();
  const int32_t last = std::min(view.TopIndex() + view.RowsPerPage(), board.Count());
  for (int32_t i = view.TopIndex(); i < last; ++i) {
    const TMyMsgItem& slot = board.Store()[i];
    if (slot.LoadState == lsLoaded && slot.State == msOpen && slot.Category == mcFreight &&
        slot.Publisher() != kUser && slot.Tel() == "$1")
      return {main->pbxMsg->width() / 2, (i - view.TopIndex()) * main->RowHeight() + main->RowHeight() / 2};
  }
  return {-1, -1};
}

QString ShownTexts() {
  return TTourDriver::TextsOf(TTourDriver::TopWindow()).join('\n');
}

bool TopIs(const QString& title) {
  QWidget* top = TTourDriver::TopWindow();
  return top && top->windowTitle() == title;
}

}  // namespace tour_look

using namespace tour_look;

namespace {

void NetworkCheck(TTourDriver& t) {
  t.Step("the network check from the login window");
  t.Tap("网络检测");
  t.WaitWindow(Dialog("对话框"), {"普通网络检查", "驿途网络检查", "关闭"});
  t.Tap("驿途网络检查");
  // The service's checks: the host name, the probe of a message server and
  // one exchange with it, each "....成功" on the local exchange.
  t.WaitUntil("the three checks of the service to succeed", [] {
    TfrmChecknet* net = TfrmChecknet::Window();
    if (!net || net->Running()) return false;
    return net->MemoLog->toPlainText().count("成功") >= 3;
  });
  if (t.Gui([] { return TfrmChecknet::Window()->MemoLog->toPlainText().contains("失败"); }))
    t.Fail("a check of the service failed");
  t.Settle();
  t.Shot("network-check");
  t.Tap("关闭");
  t.WaitWindow(Dialog("登陆"));
}

void Login(TTourDriver& t) {
  t.Step("the login, with the weekly upgrade check");
  t.Tap("txtUsername");
  t.Type(kUser);
  t.Tap("txtPassword");
  t.Type(kPassword);
  t.Settle();
  t.Shot("login");
  t.Tap("登录");

  // A fresh installation has never looked for a newer build: the login
  // opens the upgrade window first, and the upgrade site offers one.
  t.Step("the upgrade window offering a newer signed build");
  t.WaitUntil("the upgrade window's offer of a newer build",
              [] { return ShownTexts().contains("服务器上有一个新版本，现在要升级吗？"); });
  t.Settle();
  t.Shot("upgrade-offer");
  // A person reads the box at their own pace: longer than the exchange's
  // first-request limit (5 s) on the connection the check has opened. The
  // login that follows must not suffer for it.
  t.Step("reading the offer for 6 s before answering it");
  t.Settle(6000);
  t.Tap("否");
  // The login's failure comes in a message box over the login window.
  const auto loginFailed = [] {
    return ShownTexts().contains("网络错误") || ShownTexts().contains("登陆失败");
  };
  t.WaitUntil("the upgrade window to close or say what it found", [loginFailed] {
    return MainWindow() != nullptr || TopIs(Dialog("免责声明")) || TopIs(Dialog("程序升级")) || loginFailed();
  });
  if (t.Gui([] { return TopIs(Dialog("程序升级")); })) t.Tap("返回");
  t.WaitUntil("the main window, the disclaimer or the login's failure", [loginFailed] {
    return MainWindow() != nullptr || TopIs(Dialog("免责声明")) || loginFailed();
  });
  if (t.Gui(loginFailed)) t.Fail("the login after reading the upgrade offer for 6 s failed");

  // The first login of the day shows the disclaimer.
  t.WaitUntil("the main window or the disclaimer",
              [] { return MainWindow() != nullptr || TopIs(Dialog("免责声明")); });
  if (t.Gui([] { return TopIs(Dialog("免责声明")); })) {
    t.Step("the disclaimer of the first login");
    t.Settle();
    t.Shot("disclaimer");
    t.Tap("关闭");
  }
}

void Board(TTourDriver& t) {
  t.Step("the board of the home city");
  t.WaitUntil("the board of the home city with its newest page", [] {
    return BoardPageShown() && Prompt().startsWith(QString::fromUtf8(kHomeCityName) + " 总数");
  });
  t.Settle(500);
  t.Shot("board", true);

  t.Step("older pages");
  const int32_t top = t.Gui([] { return MainWindow()->View().TopIndex(); });
  for (int i = 0; i < 3; ++i) {
    t.Tap("btnNext");
    t.WaitUntil("the next older page", [top, i] {
      return BoardPageShown() &&
             MainWindow()->View().TopIndex() > top + i * MainWindow()->View().RowsPerPage();
    });
  }
  t.Settle(500);
  t.Shot("older-pages");
}

void OfferAndCall(TTourDriver& t) {
  t.Step("an offer and its publisher's telephone");
  const QPoint row = t.Gui([] { return OfferRow(); });
  if (row.x() < 0) t.Fail("the page shows no open freight offer of another user");
  t.TapAt("pbxMsg", row);
  t.WaitWindow(Dialog("查看信息"), {"拔打发布者电话", "查看发布者资料"});
  // The number is fetched as the window opens.
  t.WaitUntil("the publisher's telephone number", [] {
    auto* tel = TTourDriver::TopWindow()->findChild<QPlainTextEdit*>("txtTel");
    return tel && tel->toPlainText().contains(QRegularExpression("[0-9]{7}"));
  });
  t.Settle();
  t.Shot("offer", true);

  t.Step("calling the publisher through the dialer");
  t.Tap("拔打发布者电话");
  t.WaitWindow(Dialog("拔打电话"), {"拨打"});
  t.WaitUntil("the numbers of the offer", [] {
    auto* call = qobject_cast<TfrmCall*>(TTourDriver::TopWindow());
    return call && call->lstPhone->count() > 0;
  });
  t.Tap("拨打");
  // The dialer's simulation reports dialling, the connection, the answer and
  // the end of the call, half a second apart.
  auto reported = [](int32_t state) {
    return [state] {
      auto* call = qobject_cast<TfrmCall*>(TTourDriver::TopWindow());
      const std::string_view text = CallStateText(state);
      return call &&
             call->lbStatus->text() == QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    };
  };
  t.WaitUntil("the dialer's report of the answer", reported(csAnswered));
  t.Shot("call");
  t.WaitUntil("the dialer's report of the call's end", reported(csEnded));
  t.Tap("取消");
  t.WaitWindow(Dialog("查看信息"));

  t.Step("the publisher's details");
  t.Tap("查看发布者资料");
  t.WaitWindow(Dialog("发布人资料"), {"用户名称", "电话号码1"});
  t.Settle();
  t.Shot("publisher");
  t.Tap("确定");
  t.WaitWindow(Dialog("查看信息"));
  t.Tap("取消");
  t.WaitUntil("the board again", [] { return BoardPageShown(); });
}

void Search(TTourDriver& t) {
  t.Step("a search");
  t.Tap("搜索");
  t.WaitWindow(Dialog("搜索"), {kHomeCityName, "自写", "清除"});
  t.Tap("txtKey");
  t.Type("钢材");
  t.Tap("btnAndAddKey");
  t.WaitUntil("the keyword in the list", [] {
    auto* list = TTourDriver::TopWindow()->findChild<QListWidget*>("lstAndKey");
    return list && list->count() == 1 && list->item(0)->text() == "钢材";
  });
  t.Settle();
  t.Shot("search");
  t.Tap("btnOK");
  // The status line of a search result says 找到 (a list says 总数).
  t.WaitUntil("the offers found", [] { return BoardPageShown() && Prompt().contains("找到"); });
  // Every row found carries the keyword.
  const bool allMatch = t.Gui([] {
    TBoard& board = MainWindow()->Board();
    const TBoardView& view = MainWindow()->View();
    const int32_t last = std::min(view.TopIndex() + view.RowsPerPage(), board.Count());
    for (int32_t i = view.TopIndex(); i < last; ++i)
      if (board.Store()[i].State != msDeleted &&
          GbkToUtf8(board.Store()[i].Content()).find("钢材") == std::string::npos)
        return false;
    return true;
  });
  if (!allMatch) t.Fail("the search shows an offer without the keyword 钢材");
  t.Settle(500);
  t.Shot("search-results", true);
  t.Tap("返回");
  t.WaitUntil("the home city's board again", [] {
    return BoardPageShown() && Prompt().startsWith(QString::fromUtf8(kHomeCityName)) &&
           Prompt().contains("总数");
  });
}

// Picks a city in the city window: a province, then one of its cities (a
// province of one city closes the window at once).
void PickCity(TTourDriver& t, const char* province, const char* city) {
  const QString title = Dialog("选择城市");
  t.WaitWindow(title, {"下一步", province});
  t.Tap(province);
  t.WaitUntil(QString("the cities of ") + province, [title, city] {
    return !TopIs(title) || (!ShownTexts().contains("下一步") && ShownTexts().contains(city));
  });
  if (t.Gui([title] { return TopIs(title); })) t.Tap(city);
}

}  // namespace

void ComposeFreight(TTourDriver& t) {
  t.Tap("信息");
  t.WaitUntil("the 信息 menu", [] { return qobject_cast<QMenu*>(TTourDriver::TopWindow()) != nullptr; });
  t.Tap("发布货源");
  t.WaitWindow(Dialog("发布货源"), {"发布到：", "附加信息"});
  t.Tap("btnCityPut");
  PickCity(t, "浙江", kHomeCityName);
  t.WaitWindow(Dialog("发布货源"));
  t.Tap("btnCityTo");
  PickCity(t, "上海", "上海");
  t.WaitWindow(Dialog("发布货源"));
  t.Tap("btnFreight");
  t.WaitUntil("the goods kinds", [] { return ShownTexts().contains("钢材"); });
  t.Tap("钢材");
  t.WaitWindow(Dialog("发布货源"));
  t.Tap("txtNumber");
  t.Type("20");
  t.Tap("edtLen");
  t.Type("9.6");
  t.Tap("edtExt");
  t.Type("急");
  t.WaitUntil("the composed offer",
              [] { return ShownTexts().contains("钢材20吨") && ShownTexts().contains("上海"); });
}

namespace {

void PublishFreight(TTourDriver& t) {
  t.Step("publishing a freight offer");
  ComposeFreight(t);
  t.Settle();
  t.Shot("publish-freight", true);
  t.Tap("确定");
  t.WaitUntil("the answer of the exchange", [] { return ShownTexts().contains("发布成功"); });
  t.Settle();
  t.Shot("freight-published");
  t.Tap("确定");
  t.WaitUntil("the board again", [] { return MainWindow() && TTourDriver::TopWindow() == MainWindow(); });
}

void PublishVehicle(TTourDriver& t) {
  t.Step("publishing a vehicle offer");
  t.Tap("信息");
  t.WaitUntil("the 信息 menu", [] { return qobject_cast<QMenu*>(TTourDriver::TopWindow()) != nullptr; });
  t.Tap("发布车源");
  t.WaitWindow(Dialog("发布车源"), {"车源信息"});
  t.Tap("btnCityPut");
  PickCity(t, "浙江", kHomeCityName);
  t.WaitWindow(Dialog("发布车源"));
  t.Tap("btnCityTo");
  PickCity(t, "广东", "广州");
  t.WaitWindow(Dialog("发布车源"));
  t.Tap("edtLen");
  t.Type("13");
  t.Tap("btnVehicle");
  t.WaitUntil("the vehicle kinds", [] { return ShownTexts().contains("平板车"); });
  t.Tap("平板车");
  t.WaitWindow(Dialog("发布车源"));
  t.WaitUntil("the composed offer",
              [] { return ShownTexts().contains("平板车") && ShownTexts().contains("广州"); });
  t.Settle();
  t.Shot("publish-vehicle");
  t.Tap("确定");
  t.WaitUntil("the answer of the exchange", [] { return ShownTexts().contains("发布成功"); });
  t.Tap("确定");
  t.WaitUntil("the board again", [] { return MainWindow() && TTourDriver::TopWindow() == MainWindow(); });
  // The new offers are the newest of the home city's board.
  t.WaitUntil("the tour's offers on top of the board", [] {
    if (!BoardPageShown()) return false;
    TBoard& board = MainWindow()->Board();
    return MainWindow()->View().TopIndex() == 0 && board.Count() > 1 &&
           board.Store()[0].Publisher() == kUser && board.Store()[1].Publisher() == kUser;
  });
  t.Settle(500);
  t.Shot("own-offers");
}

// The bar's 发布 button: one window for either kind, opened and left.
void PublishFromTheBar(TTourDriver& t) {
  t.Step("the publish window of the bar (either kind)");
  t.Tap("btnNewMsgs");
  t.WaitWindow(Dialog("发布车源"), {"车源信息", "货源信息"});
  t.Settle();
  t.Shot("publish-either");
  t.Tap("取消");
  t.WaitUntil("the board again", [] { return MainWindow() && TTourDriver::TopWindow() == MainWindow(); });
}

void IdentityCheck(TTourDriver& t) {
  t.Step("an identity check with its photograph");
  t.Tap("验证");
  t.WaitWindow(Dialog("身份证核查"), {"核查", "返回"});
  t.Tap("txtId");
  t.Type(kIdNumber);
  t.Tap("txtName");
  t.Type(kIdName);
  t.Tap("btnCheck");
  t.WaitUntil("the outcome of the check", [] { return ShownTexts().contains("身份证号码与姓名符合"); });
  t.Tap("确定");
  t.WaitUntil("the match with the photograph on record", [] {
    TfrmIdCheck* check = TfrmIdCheck::Window();
    return check && !check->Photo().isNull() && check->lblName->text().contains(kIdName) &&
           check->lblId->text().contains(kIdNumber);
  });
  t.Settle();
  t.Shot("identity-check", true);
  t.Tap("返回");
  t.WaitUntil("the board again", [] { return MainWindow() && TTourDriver::TopWindow() == MainWindow(); });
}

void UpgradeFromTheMenu(TTourDriver& t) {
  t.Step("the upgrade window from the 系统 menu");
  t.Tap("系统");
  t.WaitUntil("the 系统 menu", [] { return qobject_cast<QMenu*>(TTourDriver::TopWindow()) != nullptr; });
  t.Tap("程序升级");
  // The window looks for a newer build by itself as it opens.
  t.WaitUntil("the offer of the newer build",
              [] { return ShownTexts().contains("服务器上有一个新版本，现在要升级吗？"); });
  t.Settle();
  t.Shot("upgrade-from-menu");
  t.Tap("否");
  t.WaitUntil("the upgrade window or the board", [] {
    return TopIs(Dialog("程序升级")) || (MainWindow() && TTourDriver::TopWindow() == MainWindow());
  });
  if (t.Gui([] { return TopIs(Dialog("程序升级")); })) t.Tap("返回");
  t.WaitUntil("the board again", [] { return MainWindow() && TTourDriver::TopWindow() == MainWindow(); });
}

// The farm's outage (scripts/tour stops and starts its members): the member
// the client uses dies and the board goes on from another; the whole farm
// stops and the board counts down to its own tries; the farm returns, an
// offer is published meanwhile, and the board shows it with no tap.
void Outage(TTourDriver& t) {
  t.Step("a member of the farm dies: the board goes on from another");
  t.Tap("btnFirst");
  // The board is asked on this thread: its answer may wait for a poll.
  TBoard* board = t.Gui([] { return &MainWindow()->Board(); });
  const std::string used = board->ServerAddress();
  if (used.empty()) t.Fail("the board has no connection to a member of the farm");
  t.Farm(QString::fromStdString("stop " + used));
  // Its next poll finds the connection gone and goes to another member,
  // which logs the client in first.
  t.WaitHere(QString::fromStdString("the board to leave " + used), [board, used] {
    const std::string serving = board->ServerAddress();
    return !serving.empty() && serving != used;
  });
  t.WaitUntil("the board's page from the other member",
              [board] { return !board->Offline() && BoardPageShown() && Prompt().contains("总数"); });

  t.Step("the farm stops: the board counts down to a try of its own");
  t.Farm("stop all");
  t.WaitUntil("the status line's countdown", [] { return Prompt().startsWith("网络中断"); });
  t.Settle();
  t.Shot("outage", true);

  t.Step("the farm returns with a new offer: the board shows it by itself");
  const int32_t total = t.Gui([board] { return board->Total(); });
  t.Farm("start all");
  t.Farm("publish");
  t.WaitUntil("the new offer on top of the board, with no tap", [board, total] {
    return !board->Offline() && board->Total() > total && BoardPageShown() &&
           MainWindow()->View().TopIndex() == 0 &&
           Prompt().startsWith(QString::fromUtf8(kHomeCityName) + " 总数") &&
           board->Store()[0].Publisher() != kUser;
  });
  t.Settle(500);
  t.Shot("back", true);
}

void Quit(TTourDriver& t) {
  t.Step("quitting");
  t.Tap("btnClose");
  t.WaitUntil("the question before quitting", [] { return ShownTexts().contains(kExitQuestion); });
  t.Settle();
  t.Shot("quit");
  t.Tap("是");
}

}  // namespace

void RunTourSteps(TTourDriver& t) {
  t.Step("the login window");
  t.WaitWindow(Dialog("登陆"), {"用户名", "密码", "登录", "网络检测", "程序升级"});
  NetworkCheck(t);
  Login(t);
  Board(t);
  OfferAndCall(t);
  Search(t);
  PublishFreight(t);
  PublishVehicle(t);
  PublishFromTheBar(t);
  IdentityCheck(t);
  UpgradeFromTheMenu(t);
  if (t.CanControlFarm()) Outage(t);
  Quit(t);
}

void RunOfflineTourSteps(TTourDriver& t) {
  t.Step("the login window in a dead zone");
  t.WaitWindow(Dialog("登陆"), {"用户名", "密码", "登录"});
  // The earlier tour saved the user name and its password.
  t.Tap("登录");
  t.WaitWindow(Dialog("登陆"), {"无法连接服务器", "离线浏览"});
  t.Settle();
  t.Shot("offline-offer");

  t.Step("the board kept for a dead zone, read-only");
  t.Tap("离线浏览");
  t.WaitUntil("the offline view of the home city's board", [] {
    TfrmMain* main = MainWindow();
    if (!main || TTourDriver::TopWindow() != main || !main->OfflineView() || main->Board().Count() == 0)
      return false;
    return main->lblOffline->isVisible() && Prompt().startsWith(QString::fromUtf8(kHomeCityName) + " ") &&
           main->Board().Store()[0].LoadState == lsLoaded;
  });
  t.Settle(500);
  t.Shot("offline-view", true);
  Quit(t);
}
