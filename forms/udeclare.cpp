/*
 * Builds the disclaimer text and the window that shows it: the constructor fills a read-only memo
 * and a close button in the bar, FormResize places both, and showEvent turns word wrapping on only
 * once the window is shown.
 */
#include "forms/udeclare.h"

#include <QEvent>
#include <QFont>
#include <QPlainTextEdit>
#include <QPushButton>

std::string DisclaimerText() {
  return std::string(kNetworkName) +
         "\n免 责 声 明\n\n"
         "\u3000\u3000本网仅是一个信息交流平台，所有信息均来自各地方网络或用户。"
         "信息提供者对其所提供信息的合法性、真实性和有效性负责；本网要求信息提供者"
         "提供合法、真实、有效的信息，但不对任何信息承担责任。";
}

Tfrmdeclare::Tfrmdeclare(QWidget* parent) : TfrmDialog(parent) {
  setWindowTitle("免责声明");

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  QFont memoFont;
  memoFont.setPixelSize(16);
  Memo1->setFont(memoFont);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);  // switched on when shown
  Memo1->setPlainText(QString::fromStdString(DisclaimerText()));

  Button1 = new QPushButton("关闭", pnlbtn);
  Button1->setObjectName("Button1");
  connect(Button1, &QPushButton::clicked, this, &QWidget::close);

  Loaded();
}

void Tfrmdeclare::FormResize() {
  // The memo takes the full width and all the height above the bar, and the button covers the
  // whole bar.
  Memo1->setGeometry(0, 0, width(), height() - pnlbtn->height());
  Button1->setGeometry(pnlbtn->rect());
}

void Tfrmdeclare::showEvent(QShowEvent* event) {
  TfrmDialog::showEvent(event);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void Tfrmdeclare::changeEvent(QEvent* event) {
  TfrmDialog::changeEvent(event);
  // ActivationChange arrives both when the window gains and when it loses activation, so the
  // isActiveWindow check calls ShowSIP(false) only on gaining it.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) ShowSIP(false);
}
