// The main window until the board arrives: a plain window saying so, with
// the exit button on the bar.
#pragma once

#include "forms/uBase.h"

class QLabel;
class QPushButton;

inline constexpr const char* kBoardComingText = "信息板将在后续版本中提供";

class TfrmMainPlaceholder : public TfrmBase {
  Q_OBJECT

 public:
  explicit TfrmMainPlaceholder(QWidget* parent = nullptr);

  QLabel* lblInfo;
  QPushButton* btnExit;  // "退出": closes the window, which ends the program

 protected:
  void FormResize() override;
};
