// The disclaimer window, shown once by the login on the first day of use: a
// read-only text filling the window above the bar and one button "关闭" that
// fills the bar and closes the window.
#pragma once

#include "forms/uDialog.h"

class QPlainTextEdit;
class QPushButton;

// The service network's name, the title line of the disclaimer.
inline constexpr const char* kNetworkName = "驿途物流信息网";

// The disclaimer (UTF-8): the network's name, "免 责 声 明", an empty line
// and the paragraph.
std::string DisclaimerText();

class Tfrmdeclare : public TfrmDialog {
  Q_OBJECT

 public:
  explicit Tfrmdeclare(QWidget* parent = nullptr);

  QPlainTextEdit* Memo1;  // 16 px font, vertical scroll bar when needed
  QPushButton* Button1;   // "关闭": closes the window

 protected:
  void FormResize() override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
};
