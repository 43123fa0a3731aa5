#include "services/ui/uTestNetForm.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <vector>

#include "forms/uWindowSlot.h"
#include "zrbase/ZRSysUtils.h"

namespace {

TWindowSlot<TfrmChecknet> frmChecknet;
// Windows closed during a sequence, waiting for it to end (GUI thread only).
std::vector<QPointer<TfrmChecknet>> closedWindows;

// The layout's width: controls anchored right keep their distance to it.
constexpr int kDesignWidth = 480;

QString FromGbk(const std::string& gbk) {
  return QString::fromStdString(GbkToUtf8(gbk));
}

}  // namespace

TfrmChecknet::TfrmChecknet(TNetCheckOptions options, QWidget* parent)
    : TfrmDialog(parent), check_(std::move(options)) {
  setObjectName("frmChecknet");
  setWindowTitle("对话框");

  MemoLog = new QPlainTextEdit(this);
  MemoLog->setObjectName("MemoLog");
  MemoLog->setReadOnly(true);
  QFont memoFont(QString::fromUtf8(kFormFontFamily));
  memoFont.setPixelSize(12);
  MemoLog->setFont(memoFont);
  QPalette memoPalette = MemoLog->palette();
  memoPalette.setColor(QPalette::Text, Qt::black);
  memoPalette.setColor(QPalette::Base, Qt::white);
  MemoLog->setPalette(memoPalette);

  btnCheckNormal = new QPushButton("普通网络检查", pnlbtn);
  btnCheckNormal->setObjectName("btnCheckNormal");
  btnCheckQPT = new QPushButton("驿途网络检查", pnlbtn);
  btnCheckQPT->setObjectName("btnCheckQPT");
  btnCancel = new QPushButton("关闭", pnlbtn);
  btnCancel->setObjectName("btnCancel");
  for (QPushButton* b : {btnCheckNormal, btnCheckQPT, btnCancel}) b->setAutoDefault(false);
  setTabOrder(btnCheckNormal, btnCheckQPT);
  setTabOrder(btnCheckQPT, btnCancel);

  connect(btnCheckNormal, &QPushButton::clicked, this, [this] { btnCheckNormalClick(); });
  connect(btnCheckQPT, &QPushButton::clicked, this, [this] { btnCheckQPTClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

  Loaded();
}

TfrmChecknet::~TfrmChecknet() {
  stop_ = true;
  // The thread only posts to the window and never waits for it, so a plain
  // wait cannot deadlock; at most the running check is waited for.
  if (thread_) thread_->wait();
}

void TfrmChecknet::FormResize() {
  MemoLog->setGeometry(0, 0, width(), height() - pnlbtn->height());
  btnCheckNormal->setGeometry(2, 0, 120, 32);
  btnCheckQPT->setGeometry(122, 0, 120, 32);
  btnCancel->setGeometry(pnlbtn->width() - (kDesignWidth - 404), 0, 75, 32);
}

void TfrmChecknet::btnCheckNormalClick() {
  Start(TNetCheckSequence::Normal);
}

void TfrmChecknet::btnCheckQPTClick() {
  Start(TNetCheckSequence::Service);
}

void TfrmChecknet::btnCancelClick() {
  done(QDialog::Rejected);
}

bool TfrmChecknet::Running() const {
  return running_;
}

void TfrmChecknet::WaitForSequence() {
  while (running_) {
    if (thread_) thread_->wait(QDeadlineTimer(10));
    QCoreApplication::processEvents();
  }
}

void TfrmChecknet::done(int result) {
  stop_ = true;
  TfrmDialog::done(result);
}

void TfrmChecknet::Start(TNetCheckSequence sequence) {
  if (running_) return;
  if (thread_) thread_->wait();  // ended already: its SequenceEnded has run
  stop_ = false;
  SetRunning(true);
  thread_.reset(QThread::create([this, sequence] {
    try {
      check_.Run(
          sequence,
          [this](const TNetCheckResult& r) {
            QMetaObject::invokeMethod(
                this, [this, r] { Append(r); }, Qt::QueuedConnection);
          },
          &stop_);
    } catch (...) {
      // The checks report failures as results; nothing may leave the thread.
    }
  }));
  // Queued: the signal comes from the thread, after every posted result.
  connect(
      thread_.get(), &QThread::finished, this, [this] { SequenceEnded(); }, Qt::QueuedConnection);
  thread_->start();
}

void TfrmChecknet::Append(const TNetCheckResult& result) {
  MemoLog->appendPlainText(FromGbk(result.TitleLine()));
  MemoLog->appendPlainText(FromGbk(result.InfoLine()));
}

void TfrmChecknet::SequenceEnded() {
  SetRunning(false);
  if (deleteWhenEnded_) deleteLater();
}

void TfrmChecknet::SetRunning(bool running) {
  running_ = running;
  btnCheckNormal->setEnabled(!running);
  btnCheckQPT->setEnabled(!running);
  SyncButtonCaptions();
}

void TfrmChecknet::Execute(const TNetCheckOptions& options) {
  // Frees the window; one whose sequence still runs frees itself when the
  // sequence ends.
  auto release = [] {
    std::unique_ptr<TfrmChecknet> window = frmChecknet.Take();
    if (window && window->running_) {
      window->deleteWhenEnded_ = true;
      closedWindows.emplace_back(window.release());
    }
  };
  try {
    frmChecknet.Open(options).exec();
  } catch (...) {
    release();
    throw;
  }
  release();
}

TfrmChecknet* TfrmChecknet::Window() {
  return frmChecknet.Window();
}

void WaitForChecknetWindows() {
  for (;;) {
    std::erase_if(closedWindows, [](const QPointer<TfrmChecknet>& w) { return w.isNull(); });
    if (closedWindows.empty()) return;
    for (const auto& w : closedWindows)
      if (w->thread_) w->thread_->wait(QDeadlineTimer(10));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}
