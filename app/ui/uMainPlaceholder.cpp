/*
 * Builds the placeholder main window: a centred, wrapping notice and an exit button on the base
 * form's button bar that accepts the dialog. FormResize lays both out around that bar.
 */
#include "app/ui/uMainPlaceholder.h"

#include <QLabel>
#include <QPushButton>

TfrmMainPlaceholder::TfrmMainPlaceholder(QWidget* parent) : TfrmBase(parent) {
  setObjectName("frmMain");
  setWindowTitle(ApplicationTitle());
  lblInfo = new QLabel(QString::fromUtf8(kBoardComingText), this);
  lblInfo->setObjectName("lblInfo");
  lblInfo->setAlignment(Qt::AlignCenter);
  lblInfo->setWordWrap(true);
  btnExit = new QPushButton("退出", pnlbtn);
  btnExit->setObjectName("btnExit");
  btnExit->setAutoDefault(false);
  connect(btnExit, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  Loaded();
}

void TfrmMainPlaceholder::FormResize() {
  lblInfo->setGeometry(0, 0, width(), height() - pnlbtn->height());
  // A 59-pixel button placed at width − 61 ends 2 pixels short of the bar's right edge. On a
  // 400-pixel bar it spans x 339 to 398.
  btnExit->setGeometry(pnlbtn->width() - 61, 0, 59, 29);
}
