// The draw grid the selection windows pick from, and the base those windows
// share.
//
// TDrawGrid shows a list of entries in a grid of equal cells, row by row:
// as many columns of the default width as fit the grid's client width
// (stretched to fill it), as many rows of the default height as the entries
// need, a vertical scroll bar when they do not fit. Cells are drawn by the
// grid: the cursor cell in the highlight colours, every entry's text centred
// in its cell. A tap releasing on a cell makes it the cursor cell and chooses
// it at once; Enter chooses the cursor cell. What a choice does is the
// owner's (OnChoose).
//
// TfrmGridSel is a dialog whose client area is one such grid above the
// bottom bar, with the bar's buttons btnOK (chooses the cursor cell) and
// cancel. It keeps the entries shown (List) and the index of the chosen entry
// (ChosenIndex, -1 before a choice); the windows derived from it decide what
// a choice of an entry means.
//
// GUI thread only.
#pragma once

#include <QAbstractScrollArea>
#include <functional>
#include <vector>

#include "forms/uDialog.h"
#include "refdata/uRefData.h"

class QPushButton;

class TDrawGrid : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int DefaultColWidth = 91;
  static constexpr int DefaultRowHeight = 32;
  static constexpr int FontPixels = 14;

  explicit TDrawGrid(QWidget* parent);

  // Free for the owner (the selection windows keep the code of the province
  // or city whose entries are shown).
  int Tag = 0;

  // The entries drawn; the grid keeps the pointer (null: no entries).
  void SetEntries(const TRefList* entries);
  int EntryCount() const;

  // Column count from the client width (at least 1), row count from the
  // entries (at least 1), cursor cell to column 0, row 0. Runs on every
  // resize of the client area; owners call it after each list change.
  void Layout();

  int ColCount() const { return colCount_; }
  int RowCount() const { return rowCount_; }
  int Col() const { return col_; }
  int Row() const { return row_; }
  // Moves the cursor cell (clamped to the grid) and scrolls it into view.
  void SetCursorCell(int col, int row);
  // Scrolls so that Row is visible.
  void MakeRowVisible(int row);
  // Index of the entry a cell stands for: Row * ColCount + Col (it may name
  // no entry).
  int IndexOf(int col, int row) const { return row * colCount_ + col; }

  // A cell's rectangle in client-area (viewport) coordinates, grid line
  // included; it may lie outside the visible part.
  QRect CellRect(int col, int row) const;
  // The cell under a client-area point; false below the last row or
  // outside the client area.
  bool MouseToCell(QPoint pos, int& col, int& row) const;

  // A finger (or the pointer) dragged over a grid longer than the window
  // scrolls it by rows, and a flick goes on for a while (QScroller); a tap
  // stays a tap.
  //
  // A cell was chosen (tap release or Enter). Column and row of the cell;
  // the handler may close the window.
  std::function<void(int col, int row)> OnChoose;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* event) override;

 private:
  int TopRow() const;
  int VisibleRows() const;
  void UpdateScrollBar();
  int ColLeft(int col) const;

  const TRefList* entries_ = nullptr;
  int colCount_ = 1;
  int rowCount_ = 1;
  int col_ = 0;
  int row_ = 0;
};

class TfrmGridSel : public TfrmDialog {
  Q_OBJECT

 public:
  // The entries shown, each with its code (0 for words and counties).
  TRefList List;
  // Index into List of the chosen entry; -1 before a choice.
  int ChosenIndex = -1;

  QPushButton* btnOK;   // chooses the cursor cell
  QPushButton* cancel;  // "取消": closes with the cancel result

  TDrawGrid& Grid() const { return *grid_; }

  // Chooses the entry of a cell as a tap would: an index outside List
  // chooses nothing, otherwise ChooseEntry runs.
  void Choose(int col, int row);

 protected:
  // Caption of the window; the grid gets the name GridName.
  TfrmGridSel(const char* caption, const char* gridName, QWidget* parent);

  // What choosing the entry at Index (a valid index into List) does.
  virtual void ChooseEntry(int index) = 0;
  // After List changed: lay the grid out again and repaint it.
  void ListChanged();
  // The start of the city windows: the provinces shown (grid Tag 0), btnOK
  // "下一步", no choice yet.
  void ShowProvinces();
  // The bar's buttons, left to right, sharing its width equally.
  void SetBarButtons(std::vector<QPushButton*> buttons);

  void FormResize() override;
  void showEvent(QShowEvent* event) override;

  TDrawGrid* grid_ = nullptr;

 private:
  std::vector<QPushButton*> barButtons_;
};
