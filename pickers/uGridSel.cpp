/*
 * Draws a reference list as a grid of equal cells inside a scroll area, and builds the selection
 * dialog that hosts it. The grid reads entries through a pointer to the dialog's List. Its scroll
 * bar counts rows, so painting, hit tests and QScroller drags all convert between rows and pixels
 * through DefaultRowHeight. Taps and Enter reach the dialog through OnChoose, which goes to
 * Choose; Choose drops cells with no entry and hands valid indexes to the derived window's
 * ChooseEntry. Derived windows refill List and then call ListChanged so that the grid lays itself
 * out again.
 */
#include "pickers/uGridSel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollEvent>
#include <QScrollPrepareEvent>
#include <QScroller>
#include <QScrollerProperties>
#include <algorithm>

// ------------------------------------------------------------- draw grid

TDrawGrid::TDrawGrid(QWidget* parent) : QAbstractScrollArea(parent) {
  QFont font(QString::fromUtf8(kFormFontFamily));
  font.setPixelSize(FontPixels);
  setFont(font);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  // One scroll bar step is one row.
  verticalScrollBar()->setSingleStep(1);
  QScroller::grabGesture(viewport(), QScroller::LeftMouseButtonGesture);
  QScrollerProperties properties = QScroller::scroller(viewport())->scrollerProperties();
  // Without overshoot a drag stops at the first and last rows instead of bouncing past them.
  properties.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy,
                             QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
  properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy,
                             QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
  QScroller::scroller(viewport())->setScrollerProperties(properties);
}

void TDrawGrid::SetEntries(const TRefList* entries) {
  // The pointer is not copied from, so the list must outlive the grid; TfrmGridSel passes its own
  // List.
  entries_ = entries;
}

int TDrawGrid::EntryCount() const {
  return entries_ ? static_cast<int>(entries_->size()) : 0;
}

void TDrawGrid::Layout() {
  // Example: a 300 px viewport gives 300/91 = 3 columns, and 10 entries need (10+2)/3 = 4 rows,
  // the last holding one entry.
  colCount_ = std::max(1, viewport()->width() / DefaultColWidth);
  rowCount_ = std::max(1, (EntryCount() + colCount_ - 1) / colCount_);
  col_ = 0;
  row_ = 0;
  UpdateScrollBar();
  verticalScrollBar()->setValue(0);
  viewport()->update();
}

void TDrawGrid::UpdateScrollBar() {
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(VisibleRows());
  // Example: 4 rows in a 100 px viewport show 3 whole rows, so the bar ranges over 0..1.
  bar->setRange(0, std::max(0, rowCount_ - VisibleRows()));
}

int TDrawGrid::TopRow() const {
  return verticalScrollBar()->value();
}

int TDrawGrid::VisibleRows() const {
  return std::max(1, viewport()->height() / DefaultRowHeight);
}

int TDrawGrid::ColLeft(int col) const {
  // The columns share the client width; the remainder of the division is
  // spread over them so that the last one ends at the right edge.
  return col * viewport()->width() / colCount_;
}

void TDrawGrid::SetCursorCell(int col, int row) {
  // colCount_ and rowCount_ are at least 1, so the bounds never invert. The cursor may still rest
  // on an empty cell of the last row.
  col_ = std::clamp(col, 0, colCount_ - 1);
  row_ = std::clamp(row, 0, rowCount_ - 1);
  MakeRowVisible(row_);
  viewport()->update();
}

void TDrawGrid::MakeRowVisible(int row) {
  if (row < TopRow()) {
    verticalScrollBar()->setValue(row);
  } else if (row >= TopRow() + VisibleRows()) {
    verticalScrollBar()->setValue(row - VisibleRows() + 1);
  }
}

QRect TDrawGrid::CellRect(int col, int row) const {
  const int left = ColLeft(col);
  // Rows above TopRow get negative y values.
  return QRect(left, (row - TopRow()) * DefaultRowHeight, ColLeft(col + 1) - left, DefaultRowHeight);
}

bool TDrawGrid::MouseToCell(QPoint pos, int& col, int& row) const {
  if (!viewport()->rect().contains(pos)) return false;
  row = TopRow() + pos.y() / DefaultRowHeight;
  if (row >= rowCount_) return false;
  col = 0;
  while (col + 1 < colCount_ && pos.x() >= ColLeft(col + 1)) ++col;
  return true;
}

void TDrawGrid::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QPalette& pal = palette();
  painter.fillRect(viewport()->rect(), pal.color(QPalette::Base));
  const QColor lineColor = pal.color(QPalette::Mid);
  // The +1 paints the partly visible row at the bottom.
  const int last = std::min(rowCount_, TopRow() + VisibleRows() + 1);
  for (int row = TopRow(); row < last; ++row) {
    for (int col = 0; col < colCount_; ++col) {
      const QRect cell = CellRect(col, row);
      // One pixel at the right and at the bottom of each cell is grid line.
      const QRect inner = cell.adjusted(0, 0, -1, -1);
      const bool selected = col == col_ && row == row_;
      painter.fillRect(inner, pal.color(selected ? QPalette::Highlight : QPalette::Base));
      painter.setPen(lineColor);
      painter.drawLine(cell.topRight(), cell.bottomRight());
      painter.drawLine(cell.bottomLeft(), cell.bottomRight());
      const int index = IndexOf(col, row);
      // Cells past the last entry keep their background and lines but get no text.
      if (index < EntryCount()) {
        painter.setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(inner, Qt::AlignCenter, QString::fromStdString((*entries_)[index].Text));
      }
    }
  }
}

bool TDrawGrid::viewportEvent(QEvent* event) {
  // The scroller moves the content in pixels; the scroll bar counts rows.
  if (event->type() == QEvent::ScrollPrepare) {
    auto* prepare = static_cast<QScrollPrepareEvent*>(event);
    prepare->setViewportSize(QSizeF(viewport()->size()));
    // The scroller works in pixels: a scroll bar maximum of 5 rows becomes 160 px of travel.
    prepare->setContentPosRange(QRectF(0, 0, 0, verticalScrollBar()->maximum() * DefaultRowHeight));
    prepare->setContentPos(QPointF(0, TopRow() * DefaultRowHeight));
    prepare->accept();
    return true;
  }
  if (event->type() == QEvent::Scroll) {
    const auto* scroll = static_cast<QScrollEvent*>(event);
    // Pixels are rounded back to whole rows, so 70 px lands on row 2.
    verticalScrollBar()->setValue(qRound(scroll->contentPos().y() / DefaultRowHeight));
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void TDrawGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // Each resize rebuilds the layout, which also returns the cursor and the scroll to the top.
  Layout();
}

void TDrawGrid::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  int col, row;
  // A press only moves the cursor; the choice waits for the release.
  if (MouseToCell(event->position().toPoint(), col, row)) SetCursorCell(col, row);
}

void TDrawGrid::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  int col, row;
  if (!MouseToCell(event->position().toPoint(), col, row)) return;
  SetCursorCell(col, row);
  // The handler may close the dialog, so nothing follows this call.
  if (OnChoose) OnChoose(col, row);
}

void TDrawGrid::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Accepting the event keeps Enter from going on to the dialog.
      event->accept();
      if (OnChoose) OnChoose(col_, row_);
      return;
    case Qt::Key_Left:
      SetCursorCell(col_ - 1, row_);
      return;
    case Qt::Key_Right:
      SetCursorCell(col_ + 1, row_);
      return;
    case Qt::Key_Up:
      SetCursorCell(col_, row_ - 1);
      return;
    case Qt::Key_Down:
      SetCursorCell(col_, row_ + 1);
      return;
    default:
      QAbstractScrollArea::keyPressEvent(event);
  }
}

void TDrawGrid::scrollContentsBy(int, int) {
  // Painting reads TopRow from the scroll bar, so a full repaint is all a scroll needs.
  viewport()->update();
}

// ------------------------------------------------------------- selection window

TfrmGridSel::TfrmGridSel(const char* caption, const char* gridName, QWidget* parent) : TfrmDialog(parent) {
  setWindowTitle(QString::fromUtf8(caption));

  grid_ = new TDrawGrid(this);
  grid_->setObjectName(gridName);
  grid_->SetEntries(&List);
  grid_->OnChoose = [this](int col, int row) { Choose(col, row); };

  btnOK = new QPushButton("确定", pnlbtn);
  btnOK->setObjectName("btnOK");
  // The OK button chooses the cursor cell exactly as Enter would.
  connect(btnOK, &QPushButton::clicked, this, [this] { Choose(grid_->Col(), grid_->Row()); });
  cancel = new QPushButton("取消", pnlbtn);
  cancel->setObjectName("cancel");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  barButtons_ = {btnOK, cancel};
}

void TfrmGridSel::Choose(int col, int row) {
  const int index = grid_->IndexOf(col, row);
  // The cursor can sit on an empty cell: with 10 entries in 3 columns, cell (2,3) gives index 11,
  // and nothing is chosen.
  if (col < 0 || row < 0 || index < 0 || index >= static_cast<int>(List.size())) return;
  ChooseEntry(index);
}

void TfrmGridSel::ListChanged() {
  grid_->Layout();
}

void TfrmGridSel::ShowProvinces() {
  grid_->Tag = 0;
  FillProvinces(List);
  ListChanged();
  btnOK->setText("下一步");
  // Clearing ChosenIndex makes Chosen report no choice until a later ChooseEntry sets it again.
  ChosenIndex = -1;
  SyncButtonCaptions();
}

void TfrmGridSel::SetBarButtons(std::vector<QPushButton*> buttons) {
  barButtons_ = std::move(buttons);
  FormResize();
}

void TfrmGridSel::FormResize() {
  // Nothing is placed while grid_ has not been created yet.
  if (!grid_) return;
  grid_->setGeometry(0, 0, width(), height() - pnlbtn->height());
  const int count = static_cast<int>(barButtons_.size());
  for (int i = 0; i < count; ++i) {
    // Same even split as ColLeft: on a 300 px bar, 3 buttons start at 0, 100 and 200.
    const int left = i * pnlbtn->width() / count;
    barButtons_[i]->setGeometry(left, 0, (i + 1) * pnlbtn->width() / count - left, pnlbtn->height());
  }
}

void TfrmGridSel::showEvent(QShowEvent* event) {
  TfrmDialog::showEvent(event);
  // The final size is known at show time, and List may have been filled before then.
  grid_->Layout();
  grid_->setFocus();
}
