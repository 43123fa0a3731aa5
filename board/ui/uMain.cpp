/*
 * The program's main window: it builds the menu, the offline band, the owner-drawn board box, the
 * navigation column and the bottom bar, and only then creates the board and its view. TBoardBox
 * passes its paint, resize and left-button touches to the window, which turns them into view
 * navigation followed by a repaint and a status-line update. The board calls back through the
 * TBoardHost overrides: PostPending queues the board's pending work onto the window's event loop,
 * and SetBusy installs an application-wide input filter. Commands pass through RunCommand, which
 * turns errors into ShowError; RunNetCommand also refuses everything in the offline view. Three
 * timers run alongside: the background check, the offline retry countdown and the kept page's age.
 */
#include "board/ui/uMain.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "board/uViewLogic.h"
#include "forms/uErrorGuard.h"
#include "forms/uImages.h"
#include "pickers/uCitySel.h"
#include "protocol/uMsgItem.h"
#include "protocol/uMsgTel.h"
#include "protocol/uMsgTime.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Serves as both the navigation column's width and the side of each square navigation button; the
// board box gets the window's width minus this.
constexpr int kNavWidth = 36;
// TextSize steps the board font by 2 points between these bounds: 9, 11, … 27.
constexpr int kMinFontSize = 9;   // points
constexpr int kMaxFontSize = 27;  // points
// pbxMsgResize divides the box's height by this to get the rows per page; leftover pixels are
// shared among the rows.
constexpr int kRowBase = 30;      // the least row height
// The seconds in the background after which the program ends itself.
constexpr int kBackgroundLimit = 180;
// The background check's period in the background (it counts seconds) and
// in the foreground (a look in case the platform's word was missed).
constexpr int kBackgroundTickMs = 1000;
// In the foreground the check only needs to notice a missed change of state, so it waits a minute;
// ForegroundChanged switches to one-second ticks as soon as the program leaves the foreground.
constexpr int kForegroundLookMs = 60000;

// pbxMsgPaint uses kRowEven when (count - index) is even and kRowOdd otherwise.
const QColor kRowEven{221, 238, 255};
const QColor kRowOdd{238, 255, 221};
const QColor kGrey{128, 128, 128};

// Expects UTF-8; GBK texts from the store go through GbkToUtf8 first.
QString Ui(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// With no focus and no auto-default, the bar never takes the keyboard, so Return and the arrow
// keys reach the window's own key handlers.
QPushButton* NewBarButton(const char* name, const char* caption, QWidget* parent) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// Draws Text with its cell's top-left corner at X, Y (the toolkit's text
// out), clipped to nothing.
void TextOut(QPainter& painter, int x, int y, const QString& text) {
  // drawText places the baseline at the given point, so the ascent is added to turn a top edge
  // into a baseline: with an ascent of 12, y = 3 draws on baseline 15.
  painter.drawText(QPoint(x, y + painter.fontMetrics().ascent()), text);
}

// Drops the user's input to every window of the application while it is
// installed; painting, timers and posted calls go on.
class TInputBlock : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Installed on the application, so returning true swallows these events for every object; all
  // other types, such as Paint and Timer, pass through.
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::Wheel:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::ContextMenu:
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

// The three status codes map to fixed texts; any other value is a real number and is only
// converted from GBK.
std::string RowTelText(const std::string& telGbk) {
  switch (TelCodeOf(telGbk)) {
    case TTelCode::Fetch:
      return kRowTelHidden;
    case TTelCode::NotAllowed:
      return kRowTelLevel;
    case TTelCode::UsedUp:
      return kRowTelLimit;
    default:
      return GbkToUtf8(telGbk);
  }
}

// The hour and minute are reduced modulo 100 so each fits in two digits, which keeps "hh:mm" plus
// its terminator within clock[8]. Example: 09:05 today gives "[09:05]", and the same time on an
// earlier day gives "[昨天09:05]"; a day later than today also gets the plain form, because only
// today > day counts as earlier.
std::string RowTimeText(uint32_t pubTime, const QDate& today) {
  const TPackedTime t = TPackedTime::Decode(pubTime);
  const QDate day(static_cast<int>(t.Year), static_cast<int>(t.Month), static_cast<int>(t.Day));
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02u:%02u", t.Hour % 100, t.Minute % 100);
  // A date that is no date (month 0, day 0) counts as an earlier day.
  const bool earlier = !day.isValid() || today > day;
  return std::string(earlier ? "[昨天" : "[") + clock + "]";
}

// Starts at the smallest size; TextSize grows it from here.
QFont BoardRowFont() {
  QFont font(QString::fromUtf8(kFormFontFamily));
  font.setPointSize(kMinFontSize);
  return font;
}

// The first two strings hold the kind marks with the closed and deleted texts, and every character
// a time can use; each item then adds its content and its telephone text.
QStringList BoardRowTexts(const std::vector<TMyMsgItem>& items) {
  QStringList texts{QStringLiteral("货车") + QString::fromUtf8(kRowClosed) + QString::fromUtf8(kRowDeleted),
                    QStringLiteral("[昨天0123456789:]")};
  for (const TMyMsgItem& item : items) {
    texts << Ui(GbkToUtf8(item.Content())) << Ui(RowTelText(item.Tel()));
  }
  return texts;
}

// Lines are joined with CRLF. The state text is added after a space only when StateText returns
// one.
std::string KeptOfferText(const TMyMsgItem& slot) {
  std::string text = LocationAndCategoryText(slot.Location, slot.Category);
  if (const std::string state = StateText(slot.State); !state.empty()) text += " " + state;
  text += "\r\n" + GbkToUtf8(slot.Content());
  text += "\r\n" + RowTelText(slot.Tel());
  text += "\r\n" + UserAndTimeText(slot.Publisher(), slot.PubTime);
  return text;
}

std::string OfflineBandText(int64_t ageMs) {
  return "离线浏览 · " + KeptAgeText(ageMs) + "保存的信息 · 不联网";
}

// ------------------------------------------------------------------ board box

TBoardBox::TBoardBox(TfrmMain& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
  // Its paint covers every pixel (the rows, and the form's colour below the
  // last), so the window does not fill the box's area first on each paint.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
}

// All painting is done by the window, which owns the font, row geometry and view.
void TBoardBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  owner_.pbxMsgPaint(painter);
}

void TBoardBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  owner_.pbxMsgResize();
}

// The press selects the row at once; pressed_ makes a later release count as a click only if the
// press started in this box.
void TBoardBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  owner_.pbxMsgMouseDown(static_cast<int>(event->position().y()));
}

void TBoardBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  // Releasing outside the box keeps the selection but opens nothing.
  if (rect().contains(event->position().toPoint())) owner_.pbxMsgClick();
}

// ------------------------------------------------------------------ window

TfrmMain::TfrmMain(TSessionChannel& channel, TBoardSession& session, int32_t homeCity, TBoardOptions options,
                   QWidget* parent)
    : TfrmBase(parent), homeCity_(homeCity) {
  setObjectName("frmMain");
  setWindowTitle(ApplicationTitle());
  setFocusPolicy(Qt::StrongFocus);
  boardFont_ = BoardRowFont();

  // The main menu.
  mnuMain = new QMenuBar(this);
  mnuMain->setObjectName("mnuMain");
  // A non-native bar stays inside the window, where FormResize places it at the top and measures
  // its height.
  mnuMain->setNativeMenuBar(false);
  mnuSystem = mnuMain->addMenu("系统");
  // Network commands go through RunNetCommand and do nothing in the offline view; About uses
  // RunCommand and still works offline.
  mnuCheckId = mnuSystem->addAction("身份证核查(&1)", this, [this] { RunNetCommand(OnCheckId); });
  mnuSystem->addSeparator();
  MenuItem1 = mnuSystem->addAction("程序升级(&8)", this, [this] { RunNetCommand(OnUpgrade); });
  mnuAbout = mnuSystem->addAction("关于程序(&9)", this, [this] { RunCommand(OnAbout); });
  mnuExit = mnuSystem->addAction("退出(&0)", this, [this] { close(); });
  mnuInfo = mnuMain->addMenu("信息");
  mnuView = mnuInfo->addAction("查看(&5)", this, [this] { OpenSelected(); });
  mnuDown = mnuInfo->addAction("下移(&8)", this, [this] { GoDown(); });
  mnuUp = mnuInfo->addAction("上移(&2)", this, [this] { GoUp(); });
  mnuNext = mnuInfo->addAction("后翻(&6)", this, [this] { GoNext(); });
  mnuPre = mnuInfo->addAction("前翻(&4)", this, [this] { GoPrior(); });
  mnuFirst = mnuInfo->addAction("到头(&1)", this, [this] { GoFirst(); });
  mnuLast = mnuInfo->addAction("到尾(&7)", this, [this] { GoLast(); });
  mnuInfo->addSeparator();
  // OnPublish receives 10 for freight, 20 for vehicle and 0 for the bar button. The inner test is
  // needed because the lambda passed to RunNetCommand is never empty, even when the hook is.
  mnuNewFreight = mnuInfo->addAction("发布货源(&3)", this, [this] {
    RunNetCommand([this] {
      if (OnPublish) OnPublish(10);
    });
  });
  mnuNewVehicle = mnuInfo->addAction("发布车源(&9)", this, [this] {
    RunNetCommand([this] {
      if (OnPublish) OnPublish(20);
    });
  });
  // The menu's search goes through mnuSearchClick and leaves the bar as it is; only btnSearchClick
  // also shows 返回.
  mnuList = mnuInfo->addAction("浏览信息(&*)", this, [this] { btnListClick(); });
  mnuSearch = mnuInfo->addAction("搜索信息(&0)", this, [this] { mnuSearchClick(); });

  // The offline view's band: a strip across the top in the colours of a
  // warning, over the whole width.
  lblOffline = new QLabel(this);
  lblOffline->setObjectName("lblOffline");
  lblOffline->setAlignment(Qt::AlignCenter);
  lblOffline->setAutoFillBackground(true);
  QPalette band = lblOffline->palette();
  band.setColor(QPalette::Window, QColor(255, 204, 0));
  band.setColor(QPalette::WindowText, QColor(64, 40, 0));
  lblOffline->setPalette(band);
  QFont bandFont = lblOffline->font();
  bandFont.setPixelSize(13);
  bandFont.setBold(true);
  lblOffline->setFont(bandFont);
  // Stays hidden until ShowOffline; FormResize gives it height only when it is shown.
  lblOffline->hide();

  // The board and its frame lines.
  lblTopLine = new QLabel(this);
  lblTopLine->setObjectName("lblTopLine");
  lblTopLine->setAutoFillBackground(true);
  QPalette top = lblTopLine->palette();
  top.setColor(QPalette::Window, palette().color(QPalette::Shadow));
  lblTopLine->setPalette(top);
  // The box calls back into this window, and its resize handler uses view_, which does not exist
  // yet; the constructor therefore calls pbxMsgResize itself at the end.
  pbxMsg = new TBoardBox(*this, this);
  pbxMsg->setObjectName("pbxMsg");
  pbxMsg->setFont(boardFont_);
  lblBottomLine = new QLabel(this);
  lblBottomLine->setObjectName("lblBottomLine");
  lblBottomLine->setAutoFillBackground(true);
  QPalette bottom = lblBottomLine->palette();
  bottom.setColor(QPalette::Window, palette().color(QPalette::Light));
  lblBottomLine->setPalette(bottom);

  // The navigation column.
  pnlNav = new QWidget(this);
  pnlNav->setObjectName("pnlNav");
  Image1 = new TPaintBox(pnlNav);
  Image1->setObjectName("Image1");
  // The gradient lies under the buttons (FormResize lowers it) and lets touches through to them.
  Image1->setAttribute(Qt::WA_TransparentForMouseEvents);
  Image1->OnPaint = [](TPaintBox& box, QPainter& painter) {
    QLinearGradient shade(0, 0, box.width(), 0);
    shade.setColorAt(0, kFormColor.darker(130));
    shade.setColorAt(1, kFormColor);
    painter.fillRect(box.rect(), shade);
  };
  // The six buttons sit about 36 pixels apart (10, 46, 82, 119, 154, 190) and use images 0 to 5.
  btnExtend = NewNavButton("btnExtend", 0, 10, [this] { TextSize(true); });
  btnFirst = NewNavButton("btnFirst", 1, 46, [this] { GoFirst(); });
  btnPre = NewNavButton("btnPre", 2, 82, [this] { GoPrior(); });
  btnNext = NewNavButton("btnNext", 3, 119, [this] { GoNext(); });
  // The column's given places put btnNext one pixel under btnLast.
  btnNext->setProperty("layoutStacked", true);
  btnLast = NewNavButton("btnLast", 4, 154, [this] { GoLast(); });
  btnSmaller = NewNavButton("btnSmaller", 5, 190, [this] { TextSize(false); });

  // The bottom bar.
  btnNewMsgs = NewBarButton("btnNewMsgs", "发布", pnlbtn);
  btnCheckId = NewBarButton("btnCheckId", "验证", pnlbtn);
  btnList = NewBarButton("btnList", "浏览", pnlbtn);
  btnSearch = NewBarButton("btnSearch", "搜索", pnlbtn);
  btnBack = NewBarButton("btnBack", "返回", pnlbtn);
  // btnSearchClick shows it, and btnBackClick hides it again.
  btnBack->hide();
  connect(btnNewMsgs, &QPushButton::clicked, this, [this] {
    RunNetCommand([this] {
      if (OnPublish) OnPublish(0);
    });
  });
  connect(btnCheckId, &QPushButton::clicked, this, [this] { RunNetCommand(OnCheckId); });
  connect(btnList, &QPushButton::clicked, this, [this] { btnListClick(); });
  connect(btnSearch, &QPushButton::clicked, this, [this] { btnSearchClick(); });
  connect(btnBack, &QPushButton::clicked, this, [this] { btnBackClick(); });
  lblPrompt = new QLabel(pnlbtn);
  lblPrompt->setObjectName("lblPrompt");
  lblPrompt->setTextFormat(Qt::PlainText);
  lblPrompt->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QFont promptFont = lblPrompt->font();
  promptFont.setPixelSize(14);
  lblPrompt->setFont(promptFont);
  QPalette promptPalette = lblPrompt->palette();
  promptPalette.setColor(QPalette::WindowText, kFormTextColor);
  lblPrompt->setPalette(promptPalette);
  // eventFilter turns a double click on the status line into a search.
  lblPrompt->installEventFilter(this);
  btnClose = new TPaintBox(pnlbtn);
  btnClose->setObjectName("btnClose");
  btnClose->OnPaint = [](TPaintBox& box, QPainter& painter) {
    TfrmBase::PaintBoxPaint2(box, painter);
    const TImageList& icons = dmImages().imgbtnA;
    // Draws image 6 centred, offset by box.Tag pixels on both axes.
    icons.Draw(painter, (box.width() - icons.Width()) / 2 + box.Tag,
               (box.height() - icons.Height()) / 2 + box.Tag, 6);
  };
  btnClose->OnMouseDown = &TfrmBase::PaintBoxMouseDown;
  btnClose->OnMouseUp = &TfrmBase::PaintBoxMouseUp;
  btnClose->OnMouseLeave = &TfrmBase::PaintBoxMouseLeave;
  btnClose->OnClick = [this] { btnCloseClick(); };

  // Counts the seconds spent in the background. In the foreground it only
  // looks now and then (an idle handheld should not wake every second);
  // the platform's word that the program left the foreground starts the
  // count of seconds at once.
  tmrMinChk = new QTimer(this);
  tmrMinChk->setObjectName("tmrMinChk");
  // The first timeout after showEvent starts the timer uses this one-second interval; in the
  // foreground, tmrMinChkTimer then slows it to a minute.
  tmrMinChk->setInterval(kBackgroundTickMs);
  connect(tmrMinChk, &QTimer::timeout, this, [this] { tmrMinChkTimer(); });
  // Only ApplicationActive counts as the foreground; inactive, hidden and suspended states all
  // start the background count.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { ForegroundChanged(state == Qt::ApplicationActive); });

  // Runs only while the board is offline, once for each change of the
  // countdown's text (26 times in a step of two minutes).
  tmrRetry = new QTimer(this);
  tmrRetry->setObjectName("tmrRetry");
  tmrRetry->setSingleShot(true);
  tmrRetry->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early, before the text changes
  connect(tmrRetry, &QTimer::timeout, this, [this] { RetryCountdown(); });

  // Runs only while a kept page is shown, once for each change of its age's
  // text (once a minute in its first hour).
  tmrKept = new QTimer(this);
  tmrKept->setObjectName("tmrKept");
  tmrKept->setSingleShot(true);
  tmrKept->setTimerType(Qt::PreciseTimer);
  connect(tmrKept, &QTimer::timeout, this, [this] { KeptTick(); });

  // The board gets this window as its host, and the view is built over the board. Both exist
  // before pbxMsgResize runs, because it uses both.
  board_ = std::make_unique<TBoard>(channel, session, *this, std::move(options));
  view_ = std::make_unique<TBoardView>(*board_, *this);
  Loaded();
  pbxMsgResize();
}

TfrmMain::~TfrmMain() {
  // The view refers to the board, so it goes first. Both are released in the destructor's body,
  // while the widgets and timers the host callbacks touch still exist.
  view_.reset();
  board_.reset();
}

// A button with a nonzero Tag draws image + 6 from the second half of the list; for example,
// btnPre (image 2) draws image 8.
TPaintBox* TfrmMain::NewNavButton(const char* name, int image, int y, std::function<void()> click) {
  auto* box = new TPaintBox(pnlNav);
  box->setObjectName(name);
  box->setGeometry(0, y, kNavWidth, kNavWidth);
  box->OnPaint = [image](TPaintBox& b, QPainter& painter) {
    const TImageList& images = dmImages().imgbtnN;
    images.Draw(painter, (b.width() - images.Width()) / 2, (b.height() - images.Height()) / 2,
                image + 6 * (b.Tag != 0 ? 1 : 0));
  };
  box->OnMouseDown = &TfrmBase::PaintBoxMouseDown;
  box->OnMouseUp = &TfrmBase::PaintBoxMouseUp;
  box->OnMouseLeave = &TfrmBase::PaintBoxMouseLeave;
  box->OnClick = std::move(click);
  return box;
}

void TfrmMain::FormResize() {
  const int menuHeight = mnuMain->sizeHint().height();
  mnuMain->setGeometry(0, 0, width(), menuHeight);
  // isVisibleTo works before the window is first shown, which is when ShowOffline runs; the band
  // then takes 22 pixels, and the board moves down by that much.
  const int bandHeight = lblOffline->isVisibleTo(this) ? 22 : 0;
  lblOffline->setGeometry(0, menuHeight, width(), bandHeight);
  const int barTop = height() - kBarHeight;
  lblTopLine->setGeometry(0, menuHeight + bandHeight, width(), 1);
  const int boardTop = menuHeight + bandHeight + 1;
  // Clamped at zero so a very small window gives empty widgets instead of negative sizes; the bar
  // takes kBarHeight at the bottom, with a one-pixel line above it.
  const int boardHeight = std::max(barTop - 1 - boardTop, 0);
  pbxMsg->setGeometry(0, boardTop, std::max(width() - kNavWidth, 0), boardHeight);
  pnlNav->setGeometry(width() - kNavWidth, boardTop, kNavWidth, boardHeight);
  Image1->setGeometry(pnlNav->rect());
  Image1->lower();
  lblBottomLine->setGeometry(0, barTop - 1, width(), 1);
  // The bar of the 480-pixel base. A narrower window (a phone's) narrows
  // the buttons to their two-character captions and gives the status line
  // what is left between them and the close button.
  const bool narrow = width() < kBaseWidth;
  const int button = narrow ? 36 : 49;
  int x = 2;
  // Each button advances x by its width plus 4: four 49-pixel buttons end at x = 214, so the wide
  // prompt starts at 216; four 36-pixel buttons end at 162, so the narrow prompt starts at 164.
  for (QPushButton* b : {btnNewMsgs, btnCheckId, btnList, btnSearch}) {
    b->setGeometry(x, 0, button, 32);
    x += button + 4;
  }
  btnClose->setGeometry(RightX(444), 0, 36, 32);
  btnBack->setGeometry(narrow ? btnClose->x() - 4 - button : 392, 0, button, 32);
  const int promptLeft = x + 2;
  lblPrompt->setGeometry(promptLeft, 0, narrow ? btnClose->x() - 2 - promptLeft : 220, 29);
}

// ------------------------------------------------------------------ painting

void TfrmMain::pbxMsgResize() {
  TBoardView& view = *view_;
  const int h = pbxMsg->height();
  view.SetRowsPerPage(h / kRowBase);
  const int rows = view.RowsPerPage();
  // The row height comes from the view's own row count. Example: h = 200 gives 6 rows, a row
  // height of 30 + (20 + 1) / 6 = 33, line1Top_ = 3 * 7 / 10 = 2 and line2Top_ = 5 * 7 / 10 + 13 =
  // 16. With no rows, the base of 30 is used.
  rowHeight_ = rows > 0 ? kRowBase + ((h % kRowBase) + 1) / rows : kRowBase;
  line1Top_ = 3 * (rowHeight_ - 26) / 10;
  line2Top_ = 5 * (rowHeight_ - 26) / 10 + 13;
  // The status line is rewritten only when the board holds messages.
  if (board_->Total() > 0) view.UpdatePrompt();
}

void TfrmMain::pbxMsgPaint(QPainter& painter) {
  TBoard& board = *board_;
  const TBoardStore& store = board.Store();
  const int count = board.Count();
  const int width = pbxMsg->width();
  const int topIndex = view_->TopIndex();
  const int selIndex = view_->SelIndex();
  // An empty board gives last = -1, so no row is drawn and the fill below covers the whole box.
  const int last = std::min(topIndex + view_->RowsPerPage() - 1, count - 1);
  const QDate today = Today ? Today() : QDate::currentDate();
  const QPalette& palette = pbxMsg->palette();
  painter.setFont(boardFont_);
  const QFontMetrics metrics = painter.fontMetrics();
  for (int i = topIndex; i <= last; ++i) {
    const int top = (i - topIndex) * rowHeight_;
    const QRect row(0, top, width, rowHeight_);
    const bool selected = i == selIndex;
    // Colours alternate from the oldest end: a message keeps its colour
    // when newer ones arrive above it.
    const QColor background =
        selected ? palette.color(QPalette::Highlight) : ((count - i) % 2 == 0 ? kRowEven : kRowOdd);
    const QColor text = selected ? palette.color(QPalette::HighlightedText) : QColor(Qt::black);
    painter.fillRect(row, background);
    const TMyMsgItem& slot = store[i];
    // An empty slot is drawn as a blank coloured row and queued for loading, so a later paint
    // shows it; any other load state that is not loaded is also drawn blank.
    if (slot.LoadState == lsEmpty) {
      board.QueueMissing(i);
    } else if (slot.LoadState == lsLoaded) {
      painter.setPen(text);
      if (slot.State == msDeleted) {
        TextOut(painter, 2, top + line1Top_, QString::fromUtf8(kRowDeleted));
      } else {
        // Any category other than freight or vehicle gets no mark, and its content starts at x =
        // 2.
        QString category = slot.Category == mcFreight ? "货" : slot.Category == mcVehicle ? "车" : "";
        int shift = 0;
        if (slot.State == msClosed) {
          category += QString::fromUtf8(kRowClosed);
          // Room for the closed mark, based on the font size: at 9 points the content moves 48
          // pixels to the right.
          shift = boardFont_.pointSize() * 16 / 3;
        }
        const QString content = Ui(GbkToUtf8(slot.Content()));
        if (!category.isEmpty()) {
          painter.setPen(selected ? QColor(255, 0, 0) : QColor(0, 0, 255));
          TextOut(painter, 2, top + line1Top_, category);
          painter.setPen(text);
          TextOut(painter, categoryWidth_ + shift, top + line1Top_, content);
        } else {
          TextOut(painter, 2, top + line1Top_, content);
        }
        TextOut(painter, 2, top + line2Top_, Ui(RowTelText(slot.Tel())));
        const QString time = Ui(RowTimeText(slot.PubTime, today));
        painter.setPen(kGrey);
        // The time is right-aligned 2 pixels from the edge, measured with the board font.
        TextOut(painter, width - metrics.horizontalAdvance(time) - 2, top + line2Top_, time);
      }
    }
    // The selected row is framed with a dotted line; the other rows get a grey line on their
    // bottom pixel.
    if (selected) {
      painter.setPen(QPen(text, 1, Qt::DotLine));
      painter.drawRect(row.adjusted(0, 0, -1, -1));
    } else {
      painter.setPen(kGrey);
      painter.drawLine(0, top + rowHeight_ - 1, width, top + rowHeight_ - 1);
    }
  }
  // The box is opaque-painted, so any height below the last row must be filled here, or stale
  // pixels would stay.
  const int rowsEnd = std::max(last - topIndex + 1, 0) * rowHeight_;
  if (rowsEnd < pbxMsg->height())
    painter.fillRect(QRect(0, rowsEnd, width, pbxMsg->height() - rowsEnd),
                     this->palette().brush(QPalette::Window));
}

// ------------------------------------------------------------------ commands

void TfrmMain::TextSize(bool larger) {
  const int size = boardFont_.pointSize();
  int d = 0;
  if (larger && size < kMaxFontSize) d = 2;
  if (!larger && size > kMinFontSize) d = -2;
  if (d == 0) return;
  boardFont_.setPointSize(size + d);
  pbxMsg->setFont(boardFont_);
  // Integer steps: 2 * 8 / 3 = 5, so going from 9 to 11 points makes rows 30 → 35 pixels tall and
  // moves the second line down by 2. A 200-pixel box then holds 5 rows.
  rowHeight_ += d * 8 / 3;
  line2Top_ += d * 4 / 3;
  categoryWidth_ += d;
  view_->SetRowsPerPage(pbxMsg->height() / rowHeight_);
  view_->UpdatePrompt();
  pbxMsg->update();
}

void TfrmMain::AfterNavigation(bool changed) {
  // Nothing is repainted when the view reports no change, for example going down from the last
  // row.
  if (!changed) return;
  pbxMsg->update();
  view_->UpdatePrompt();
}

void TfrmMain::GoFirst() {
  AfterNavigation(view_->FirstPage());
}
void TfrmMain::GoPrior() {
  AfterNavigation(view_->PriorPage());
}
void TfrmMain::GoNext() {
  AfterNavigation(view_->NextPage());
}
void TfrmMain::GoLast() {
  AfterNavigation(view_->LastPage());
}
void TfrmMain::GoUp() {
  AfterNavigation(view_->RowUp());
}
void TfrmMain::GoDown() {
  AfterNavigation(view_->RowDown());
}

void TfrmMain::pbxMsgMouseDown(int y) {
  // Prevents division by zero. y / rowHeight_ is the row within the page: y = 70 with 33-pixel
  // rows is row 2.
  if (rowHeight_ <= 0) return;
  AfterNavigation(view_->SelectRow(y / rowHeight_));
}

void TfrmMain::pbxMsgClick() {
  OpenSelected();
}

void TfrmMain::OpenSelected() {
  // Does nothing when no valid row is selected, which includes an empty store.
  if (!board_->Store().Valid(view_->SelIndex())) return;
  const int32_t index = view_->SelIndex();
  if (board_->KeptShown()) {
    // Kept from an earlier run: what was kept of it, nothing asked of the server.
    const TMyMsgItem& slot = board_->Store()[index];
    // Rows that are not loaded and deleted messages open nothing, because nothing of them was
    // kept.
    if (slot.LoadState != lsLoaded || slot.State == msDeleted) return;
    if (OnInfo) {
      OnInfo(KeptOfferText(slot));
    } else {
      InfoBox(KeptOfferText(slot));
    }
    return;
  }
  // The index is captured by value, so the hook gets the row that was selected when the command
  // was given.
  RunCommand([this, index] {
    if (OnView) OnView(index);
  });
}

void TfrmMain::btnListClick() {
  RunNetCommand([this] {
    int32_t city = 0;
    // The hook is preferred over the city window; a list starts only when a city was chosen, but
    // the window is brought to the front either way.
    const bool chosen = OnCitySelect ? OnCitySelect(city) : TfrmCitySel::Execute(city, this);
    if (chosen) board_->StartList(city, bcAll);
    BringToFront();
  });
}

void TfrmMain::btnBackClick() {
  if (OfflineView()) return;
  RunCommand([this] {
    // A board with no city yet (0) falls back to the home city.
    const int32_t city = board_->BoardCity() != 0 ? board_->BoardCity() : homeCity_;
    board_->StartList(city, bcAll);
  });
  // The bar returns to its normal set: the four main buttons are shown and 返回 is hidden.
  for (QPushButton* b : {btnNewMsgs, btnCheckId, btnList, btnSearch}) b->show();
  btnBack->hide();
  SyncButtons();
}

void TfrmMain::btnSearchClick() {
  if (OfflineView()) return;
  board_->AskRepaint();
  // Unlike the menu's search, this one also shows 返回, so the user can go back to a list
  // afterwards.
  RunCommand(OnSearch);
  for (QPushButton* b : {btnNewMsgs, btnCheckId, btnList, btnSearch, btnBack}) b->show();
  SyncButtons();
}

void TfrmMain::mnuSearchClick() {
  RunNetCommand(OnSearch);
}

void TfrmMain::btnCloseClick() {
  bool yes = false;
  if (OnConfirmExit) {
    yes = OnConfirmExit();
  } else {
    QMessageBox box(QMessageBox::Question, QString(), QString::fromUtf8(kExitQuestion),
                    QMessageBox::Yes | QMessageBox::No, this);
    yes = box.exec() == QMessageBox::Yes;
  }
  // When the hook is set, it alone decides whether to close; otherwise a Yes/No box asks.
  if (yes) close();
}

void TfrmMain::tmrMinChkTimer() {
  const bool foreground =
      IsForeground ? IsForeground() : QGuiApplication::applicationState() == Qt::ApplicationActive;
  if (foreground) {
    minChkTag_ = 0;
    tmrMinChk->setInterval(kForegroundLookMs);
    return;
  }
  tmrMinChk->setInterval(kBackgroundTickMs);
  // With one-second ticks, 180 timeouts are about three minutes in the background. Coming back to
  // the foreground resets the count, so the three minutes must be spent without a break.
  if (++minChkTag_ >= kBackgroundLimit) {
    minChkTag_ = 0;
    // Ends the program through its ordinary shutdown (settings saved).
    close();
  }
}

void TfrmMain::ForegroundChanged(bool foreground) {
  // Changes arriving before showEvent starts the timer or after done stops it are ignored.
  if (!tmrMinChk->isActive()) return;
  if (foreground) {
    minChkTag_ = 0;
    tmrMinChk->setInterval(kForegroundLookMs);
  } else if (tmrMinChk->interval() != kBackgroundTickMs) {
    // start() restarts the timer, so the first background second counts from the moment of the
    // change; an interval that is already one second is left running and loses no part of a tick.
    tmrMinChk->start(kBackgroundTickMs);
  }
}

void TfrmMain::StartFirstList() {
  // Posted by showEvent, so it runs after the first paint.
  RunCommand([this] { board_->StartList(homeCity_, bcAll); });
}

void TfrmMain::ShowKept(const TKeptBoard& kept, int64_t ageMs) {
  // The last argument is false: the page stays usable until the first list replaces it.
  board_->ShowKept(kept.City, kept.Category, kept.Items, ageMs, false);
  KeptTick();
}

void TfrmMain::ShowOffline(const TKeptBoard& kept, int64_t ageMs) {
  board_->ShowKept(kept.City, kept.Category, kept.Items, ageMs, true);
  // Every command that needs the network: the bar's, the menus', the
  // status line's double tap (a search).
  for (QPushButton* b : {btnNewMsgs, btnCheckId, btnList, btnSearch}) b->setEnabled(false);
  // Only actions that need the network are disabled; navigation, About and Exit stay on.
  for (QAction* a : {mnuCheckId, MenuItem1, mnuNewFreight, mnuNewVehicle, mnuList, mnuSearch})
    a->setEnabled(false);
  SyncButtonCaptions();
  lblOffline->show();
  KeptTick();
  // Laid out again so the band just shown gets its 22 pixels.
  FormResize();
}

void TfrmMain::KeptTick() {
  const int32_t next = view_->UpdateKeptPrompt();
  // A negative value means no kept page is shown any more.
  if (next < 0) {
    tmrKept->stop();
    return;
  }
  // The band exists only in the offline view, so its age is rewritten only there.
  if (board_->ReadOnly()) lblOffline->setText(Ui(OfflineBandText(board_->KeptAge())));
  tmrKept->start(next);
}

void TfrmMain::RunNetCommand(const std::function<void()>& command) {
  // Commands that need the network do nothing in the offline view; callers do not check for it
  // themselves.
  if (OfflineView()) return;
  RunCommand(command);
}

void TfrmMain::RunCommand(const std::function<void()>& command) {
  // An empty hook does nothing; any error from the command is shown through ShowError.
  if (!command) return;
  RunGuarded(command, [this](const std::string& text) { ShowError(text); });
}

void TfrmMain::ShowError(const std::string& text) {
  if (OnError) {
    OnError(text);
  } else {
    InfoBox(text);
  }
}

// ------------------------------------------------------------------ host

void TfrmMain::PostPending() {
  // The call is queued, so RunPending runs later from the window's event loop, not inside the
  // caller.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Runs only if the board still exists.
        if (board_) board_->RunPending();
      },
      Qt::QueuedConnection);
}

void TfrmMain::BoardChanged() {
  pbxMsg->update();
}

void TfrmMain::PromptChanged(bool now) {
  // Before the view exists, the status line is cleared.
  lblPrompt->setText(Ui(view_ ? view_->Prompt() : std::string()));
  // repaint draws at once, not when the loop next runs, so the text appears even while the caller
  // keeps the loop busy.
  if (now) lblPrompt->repaint();
}

void TfrmMain::StoreCleared() {
  pbxMsg->update();
}

void TfrmMain::OfflineChanged(bool offline) {
  // Going online stops the countdown; going offline starts nothing here, because RetryScheduled
  // does that.
  if (!offline) tmrRetry->stop();
}

void TfrmMain::RetryScheduled() {
  RetryCountdown();
}

void TfrmMain::RetryCountdown() {
  // With no view there is nothing to count down, so the timer stops.
  const int32_t next = view_ ? view_->UpdateRetryPrompt() : -1;
  if (next < 0) {
    tmrRetry->stop();
  } else {
    tmrRetry->start(next);
  }
}

void TfrmMain::SetBusy(bool busy) {
  // Input is dropped rather than the window disabled: a pause that waits
  // for a slow exchange paints the window as it is, not greyed.
  if (busy && !inputBlock_) {
    // A second busy call installs no second filter. The filter is removed and deleted when busy
    // ends.
    inputBlock_ = new TInputBlock(this);
    QCoreApplication::instance()->installEventFilter(inputBlock_);
  } else if (!busy && inputBlock_) {
    QCoreApplication::instance()->removeEventFilter(inputBlock_);
    delete inputBlock_;
    inputBlock_ = nullptr;
  }
}

void TfrmMain::ProcessEvents() {
  // Paints, timers and posted calls run here; while busy, the user's input is dropped by the
  // filter.
  QCoreApplication::processEvents();
}

bool TfrmMain::LoginDialog() {
  // With no hook, re-login always fails.
  if (!OnLoginDialog) return false;
  const bool loggedIn = OnLoginDialog();
  BringToFront();
  return loggedIn;
}

// ------------------------------------------------------------------ events

void TfrmMain::showEvent(QShowEvent* event) {
  TfrmBase::showEvent(event);
  if (!firstShow_) return;
  firstShow_ = false;
  // repaint paints the window at once, so it is on screen (with any kept page) before the queued
  // first list starts its exchange.
  repaint();
  BringToFront();
  // The offline view starts no list: it sends nothing.
  if (!OfflineView()) {
    QMetaObject::invokeMethod(
        this, [this] { StartFirstList(); }, Qt::QueuedConnection);
  }
  // Starts with the one-second interval; the first timeout in the foreground slows it down.
  tmrMinChk->start();
}

void TfrmMain::done(int result) {
  // The list shown is kept as it is now, for the next dead zone.
  board_->KeepNow();
  board_->ResumeRefresh();
  // Stopped so a closing window counts no further background seconds.
  tmrMinChk->stop();
  TfrmBase::done(result);
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Return opens the selected row, the same as a tap.
      OpenSelected();
      event->accept();
      return;
    case Qt::Key_Escape:  // the main window is not closed by a key
    // The arrow keys are swallowed on press and acted on in keyReleaseEvent.
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
      event->accept();
      return;
    default:
      TfrmBase::keyPressEvent(event);
  }
}

void TfrmMain::keyReleaseEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
      GoPrior();
      break;
    case Qt::Key_Right:
      GoNext();
      break;
    case Qt::Key_Up:
      GoUp();
      break;
    case Qt::Key_Down:
      GoDown();
      break;
    default:
      TfrmBase::keyReleaseEvent(event);
      return;
  }
  event->accept();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lblPrompt && event->type() == QEvent::MouseButtonDblClick) {
    // Goes through RunNetCommand, so a double click does nothing in the offline view.
    mnuSearchClick();
    return true;
  }
  return TfrmBase::eventFilter(watched, event);
}
