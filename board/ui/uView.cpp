/*
 * Shows one board message in TfrmView and a publisher's details in TUserInfo, with helpers that
 * open them modally. TfrmView copies the slot and fills its widgets once in the constructor; own_,
 * from logic_.IsOwnMessage, chooses between the state buttons and the call and details buttons.
 * Calls, details and messages go out through the OnCall, OnViewUser and OnMessage callbacks, and a
 * state change goes through logic_ inside RunGuarded before the view closes. ShowUserInfo and
 * OpenSelectedView first ask the logic for data and open a window only when it arrives.
 */
#include "board/ui/uView.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/uConfig.h"
#include "forms/uErrorGuard.h"
#include "refdata/uRefData.h"
#include "services/ui/uCallForm.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Message content and telephone text are held as GBK and pass through UTF-8 on their way into Qt.
QString FromGbk(const std::string& gbk) {
  return QString::fromStdString(GbkToUtf8(gbk));
}

QString Utf8(const std::string& s) {
  return QString::fromStdString(s);
}

bool IsEnter(QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}

void ShowBox(QWidget* parent, const std::string& text) {
  // A TfrmBase parent shows its own information box; any other parent, or none, gets a plain modal
  // QMessageBox.
  if (auto* form = qobject_cast<TfrmBase*>(parent)) {
    form->InfoBox(text);
    return;
  }
  QMessageBox box(QMessageBox::Information, QString(), Utf8(text), QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

// ------------------------------------------------------------- the view

TfrmView::TfrmView(TMsgView& logic, const TMyMsgItem& slot, QWidget* parent)
    : TfrmDialog(parent), logic_(logic), slot_(slot) {
  setObjectName("frmView");
  setWindowTitle("查看信息");

  lblLocAndCat = new QLabel(this);
  lblLocAndCat->setObjectName("lblLocAndCat");
  lblState = new QLabel(this);
  lblState->setObjectName("lblState");
  lblState->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  txtContent = new QPlainTextEdit(this);
  txtContent->setObjectName("txtContent");
  lblUserAndTime = new QLabel(this);
  lblUserAndTime->setObjectName("lblUserAndTime");
  txtTel = new QPlainTextEdit(this);
  txtTel->setObjectName("txtTel");
  for (QPlainTextEdit* memo : {txtContent, txtTel}) {
    memo->setReadOnly(true);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Filtered so eventFilter sees Enter in either memo before the memo handles it.
    memo->installEventFilter(this);
  }
  QFont big = txtContent->font();
  big.setPixelSize(16);
  txtContent->setFont(big);
  txtTel->setFont(big);
  // Mouse events on a scroll area arrive at its viewport, not at the memo itself, so the viewport
  // needs its own filter for taps on the telephone text.
  txtTel->viewport()->installEventFilter(this);

  btnMsgClose = new QPushButton("标记为成交", pnlbtn);
  btnMsgClose->setObjectName("btnMsgClose");
  btnMsgDelete = new QPushButton("删除信息", pnlbtn);
  btnMsgDelete->setObjectName("btnMsgDelete");
  btnCallUser = new QPushButton("拔打发布者电话", pnlbtn);
  btnCallUser->setObjectName("btnCallUser");
  btnViewUser = new QPushButton("查看发布者资料", pnlbtn);
  btnViewUser->setObjectName("btnViewUser");
  btnCancel = new QPushButton("取消", pnlbtn);
  btnCancel->setObjectName("btnCancel");
  // None of the bar's buttons becomes the default, leaving Enter to keyPressEvent and the filters.
  for (QPushButton* b : {btnMsgClose, btnMsgDelete, btnCallUser, btnViewUser, btnCancel})
    b->setAutoDefault(false);

  connect(btnCallUser, &QPushButton::clicked, this, [this] { btnCallUserClick(); });
  connect(btnViewUser, &QPushButton::clicked, this, [this] { btnViewUserClick(); });
  connect(btnMsgClose, &QPushButton::clicked, this, [this] { btnMsgCloseClick(); });
  connect(btnMsgDelete, &QPushButton::clicked, this, [this] { btnMsgDeleteClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

  OnCall = [this](const std::string& area, const std::string& tel) {
    TfrmCall::Execute(logic_.Config(), area, tel, this);
  };
  OnViewUser = [this](const std::string& user) { ShowUserInfo(logic_, user, this); };
  OnMessage = [this](const std::string& text) { InfoBox(text); };

  // Filling.
  lblLocAndCat->setText(Utf8(LocationAndCategoryText(slot_.Location, slot_.Category)));
  lblState->setText(Utf8(StateText(slot_.State)));
  txtContent->setPlainText(FromGbk(slot_.Content()));
  lblUserAndTime->setText(Utf8(UserAndTimeText(slot_.Publisher(), slot_.PubTime)));
  txtTel->setPlainText(FromGbk(slot_.Tel()));
  // own_ is fixed here. It decides which pair of buttons shows and whether a tap on the telephone
  // text calls.
  own_ = logic_.IsOwnMessage(slot_);
  btnMsgClose->setVisible(own_);
  btnMsgDelete->setVisible(own_);
  btnCallUser->setVisible(!own_);
  btnViewUser->setVisible(!own_);
  btnCancel->setVisible(true);

  Loaded();
}

void TfrmView::FormResize() {
  const int w = width();
  const int h = height() - kBarHeight;
  lblLocAndCat->setGeometry(4, 2, w - 100, 22);
  lblState->setGeometry(w - 94, 2, 90, 22);
  // The content memo gets three fifths of what remains after the labels and gaps. At h = 400, (400
  // - 54) * 3 / 5 = 207, so the user line sits at 235 and the telephone memo starts at 257 with
  // the last 139 pixels.
  const int contentHeight = (h - 2 - 22 - 22 - 8) * 3 / 5;
  txtContent->setGeometry(4, 26, w - 8, contentHeight);
  lblUserAndTime->setGeometry(4, 28 + contentHeight, w - 8, 20);
  const int telTop = 50 + contentHeight;
  txtTel->setGeometry(4, telTop, w - 8, h - telTop - 4);
  // The own-message pair and the call/details pair share x positions; only one pair is ever
  // visible, as set from own_.
  btnMsgClose->setGeometry(2, 0, 90, 29);
  btnMsgDelete->setGeometry(96, 0, 80, 29);
  btnCallUser->setGeometry(2, 0, 116, 29);
  btnViewUser->setGeometry(122, 0, 116, 29);
  btnCancel->setGeometry(w - 61, 0, 59, 29);
}

void TfrmView::showEvent(QShowEvent* event) {
  TfrmDialog::showEvent(event);
  // counted_ makes the view count once per window, even if the window is shown again.
  if (counted_) return;
  counted_ = true;
  logic_.CountView(slot_.Location);
}

void TfrmView::keyPressEvent(QKeyEvent* event) {
  // Enter anywhere in the window opens the call, for one's own message too.
  if (IsEnter(event)) {
    btnCallUserClick();
    return;
  }
  TfrmDialog::keyPressEvent(event);
}

bool TfrmView::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == txtContent || watched == txtTel) && IsEnter(event)) {
    btnCallUserClick();  // Enter calls, whoever published the message
    return true;
  }
  // A release on the telephone text calls the publisher, but only for another user's message.
  // Returning false lets the memo still handle the release.
  if (watched == txtTel->viewport() && event->type() == QEvent::MouseButtonRelease && !own_) {
    btnCallUserClick();
    return false;
  }
  return TfrmDialog::eventFilter(watched, event);
}

void TfrmView::btnCallUserClick() {
  // The area code comes from the slot's location, and the number is whatever the telephone memo
  // holds.
  if (OnCall) OnCall(AreaCode(slot_.Location), txtTel->toPlainText().toStdString());
  BringToFront();
}

void TfrmView::btnViewUserClick() {
  if (OnViewUser) OnViewUser(slot_.Publisher());
  BringToFront();
}

void TfrmView::btnMsgCloseClick() {
  ChangeState(nsClosed);
}

void TfrmView::btnMsgDeleteClick() {
  ChangeState(nsDeleted);
}

void TfrmView::ChangeState(uint16_t newState) {
  // The second lambda receives a text when RunGuarded reports a failure of the change, and shows
  // it through OnMessage.
  RunGuarded(
      [&] {
        const auto result =
            logic_.ChangeState(slot_.Key, slot_.Category, slot_.Location, slot_.Publisher(), newState);
        // A refusal is told, not passed over as if the change were made.
        if (result && *result != 0 && OnMessage)
          OnMessage("服务器未接受此操作（代码 " + std::to_string(*result) + "）");
      },
      [this](const std::string& text) {
        if (OnMessage) OnMessage(text);
      });
  // The view closes as accepted after any outcome, including a refusal or an error.
  done(QDialog::Accepted);
}

// ------------------------------------------------------ publisher details

TUserInfo::TUserInfo(QWidget* parent) : TfrmDialog(parent) {
  setObjectName("UserInfo");
  setWindowTitle("发布人资料");
  lblUserName = Value("lblUserName");
  lblcity = Value("lblcity");
  lblwebsite = Value("lblwebsite");
  lblpesonSite = Value("lblpesonSite");
  lblUserLevel = Value("lblUserLevel");
  lblTel1 = Value("lblTel1");
  lblTel2 = Value("lblTel2");
  lblTel3 = Value("lblTel3");
  lblTel4 = Value("lblTel4");
  lblRealName = Value("lblRealName");
  lblNickname = Value("lblNickname");
  lblCom = Value("lblCom");
  lblAddr = Value("lblAddr");
  lblURL = Value("lblURL");
  QPalette blue = lblURL->palette();
  blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
  lblURL->setPalette(blue);
  // Prompts are pushed in the order FormResize's rows index them: prompt i belongs to row i.
  for (const char* text :
       {"用户名称：", "所在城市：", "信用网址：", "个人黄页：", "用户等级：", "电话号码1：", "电话号码2：",
        "手机号码：", "网络号码：", "真实姓名：", "网络昵称：", "公司名称：", "经营地点：", "公司网址："})
    prompts_.push_back(Prompt(text));
  // Bevels go at base tops 64 and 150. The bevelTop property is stored so FormResize can place
  // them in either layout.
  for (int y : {64, 150}) {
    auto* bevel = new QFrame(this);
    bevel->setObjectName(QStringLiteral("Bevel%1").arg(y));
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    // A sunken line that shows on the dark window: dark above, light below.
    QPalette lines = bevel->palette();
    lines.setColor(QPalette::Dark, QColor(2, 32, 58));
    lines.setColor(QPalette::Light, QColor(90, 130, 170));
    bevel->setPalette(lines);
    bevel->setProperty("bevelTop", y);
    bevels_.push_back(bevel);
  }
  btnOK = new QPushButton("确定", pnlbtn);
  btnOK->setObjectName("btnOK");
  btnOK->setAutoDefault(false);
  connect(btnOK, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  Loaded();
}

QLabel* TUserInfo::Prompt(const char* text) {
  auto* label = new QLabel(QString::fromUtf8(text), this);
  return label;
}

QLabel* TUserInfo::Value(const char* name) {
  auto* label = new QLabel(this);
  label->setObjectName(name);
  return label;
}

void TUserInfo::FormResize() {
  // Returns while prompts_ is still empty, since every row indexes into it.
  if (prompts_.empty()) return;
  // Rows as laid out for the 480-pixel base: prompts of 76 px, values
  // after them; the right column at x 244, a left value with a right
  // partner ends before it. A narrower window (a phone's) has room for one
  // column: every value gets a row of its own, the groups keep their bevels
  // between them. A value wider than its field is drawn smaller rather than
  // cut.
  struct TRow {
    int prompt;  // index into prompts_
    QLabel* value;
    int x, y;
    bool half;
  };
  const TRow rows[] = {
      {0, lblUserName, 4, 6, true},      {1, lblcity, 244, 6, false},        {2, lblwebsite, 4, 26, true},
      {3, lblpesonSite, 244, 26, false}, {4, lblUserLevel, 4, 46, false},    {5, lblTel1, 4, 72, false},
      {6, lblTel2, 4, 92, false},        {7, lblTel3, 4, 112, false},        {8, lblTel4, 4, 132, false},
      {9, lblRealName, 4, 158, true},    {10, lblNickname, 244, 158, false}, {11, lblCom, 4, 178, false},
      {12, lblAddr, 4, 198, false},      {13, lblURL, 4, 218, false}};
  const int w = width();
  // One column whenever Narrowing is negative.
  const bool oneColumn = Narrowing() < 0;
  int y = 6;          // the next row, one column
  int lastBaseY = 6;  // the base row of the row before
  size_t bevel = 0;   // the next bevel, one column
  for (const TRow& r : rows) {
    int x = r.x;
    int top = r.y;
    // A half-width value ends at 240: at x 4 its field is 240 - 4 - 76 = 160 pixels wide.
    int right = r.half ? 240 : w - 4;
    if (oneColumn) {
      // A bevel of the base layout between this row and the one before
      // stays between them.
      if (bevel < bevels_.size() && bevels_[bevel]->property("bevelTop").toInt() < r.y &&
          bevels_[bevel]->property("bevelTop").toInt() > lastBaseY) {
        bevels_[bevel++]->setGeometry(2, y + 1, w - 4, 2);
        y += 8;
      }
      lastBaseY = r.y;
      x = 4;
      top = y;
      right = w - 4;
      y += 20;
    }
    prompts_[static_cast<size_t>(r.prompt)]->setGeometry(x, top, 76, 18);
    r.value->setGeometry(x + 76, top, right - x - 76, 18);
    // Run on every layout so each value's font fits its current field width.
    FitLabelFont(*r.value, kFormFontPixels);
  }
  if (!oneColumn)
    for (QFrame* b : bevels_) b->setGeometry(2, b->property("bevelTop").toInt(), w - 4, 2);
  btnOK->setGeometry(w - 61, 0, 59, 29);
}

void TUserInfo::Fill(const TPublisherDetails& d) {
  lblAddr->setText(Utf8(d.Address));
  lblCom->setText(Utf8(d.Company));
  lblNickname->setText(Utf8(d.NickName));
  lblRealName->setText(Utf8(d.RealName));
  lblTel1->setText(Utf8(d.Tel1));
  lblTel2->setText(Utf8(d.Tel2));
  lblTel3->setText(Utf8(d.Mobile));
  lblTel4->setText(Utf8(d.NetNumber));
  lblURL->setText(Utf8(d.Url));
  lblpesonSite->setText(Utf8(d.WebSite));
  lblwebsite->setText(Utf8(d.WebSite));
  lblUserLevel->setText(Utf8(d.Level));
  lblUserName->setText(Utf8(d.UserName));
  lblcity->setText(Utf8(d.City));
  FormResize();  // the values' fonts fit their new texts
}

// ------------------------------------------------------------- helpers

void ShowView(TMsgView& logic, const TMyMsgItem& slot, QWidget* parent) {
  // Owned by this function on the stack; the view is destroyed when exec returns.
  TfrmView view(logic, slot, parent);
  view.exec();
}

bool OpenSelectedView(TMsgView& logic, QWidget* parent) {
  std::optional<TMyMsgItem> slot;
  // A failure shows a box and returns false. A call that succeeds but yields no slot also returns
  // false, without showing anything.
  if (!RunGuarded([&] { slot = logic.OpenSelected(); },
                  [parent](const std::string& text) { ShowBox(parent, text); }))
    return false;
  if (!slot) return false;
  ShowView(logic, *slot, parent);
  // After the view closes, a TfrmBase parent is raised again.
  if (auto* form = qobject_cast<TfrmBase*>(parent)) form->BringToFront();
  return true;
}

void ShowUserInfo(TMsgView& logic, const std::string& user, QWidget* parent) {
  TUserInfo info(parent);
  info.UserName = user;
  bool filled = false;
  // filled becomes true only when the details arrive without error. Otherwise no window shows, and
  // an empty result shows no message either.
  RunGuarded(
      [&] {
        const auto details = logic.GetUserInfo(user);
        if (!details) return;
        info.Fill(*details);
        filled = true;
      },
      [parent](const std::string& text) { ShowBox(parent, text); });
  if (filled) info.exec();
}
