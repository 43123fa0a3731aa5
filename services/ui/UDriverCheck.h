// The licence look-up windows: the driving licence (驾驶证核查) and the
// vehicle licence (行驶证核查). Each picks a province from the built-in list,
// checks its fields in a fixed order before anything is sent, posts its form
// and shows the service's answer as it is. Their menu 操作 chooses the
// network (电信 / 网通, stored in the settings), runs the check and closes.
#pragma once

#include <memory>

#include "services/ui/uCheckForm.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

// The menu of both licence windows, on a bar button "操作".
class TfrmLicenceBase : public TfrmCheckBase {
  Q_OBJECT

 public:
  QWidget* pnlInput;
  QLabel* lblProvince;
  QComboBox* cboProvince;
  QPushButton* btnCheck;
  QPushButton* btnMenu;  // 操作
  QMenu* mnuOperate;
  QAction* mnuChinaNet;  // 电信 (radio group 1)
  QAction* mnuCncGroup;  // 网通
  QAction* mnuCheck;     // 核查
  QPushButton* cancel;   // 返回

  // The check of the window (btnCheck, the menu item 核查).
  virtual void btnCheckClick() = 0;

 protected:
  TfrmLicenceBase(TdmMain& dm, QWidget* parent);
  void FormResize() override;
  void showEvent(QShowEvent* event) override;
  // The chosen province, null when none.
  const TProvince* Province() const;
  // The check's frame: btnCheck disabled while it runs and enabled again on
  // every way out, the busy state around the exchange.
  // Validate shows its own message and returns it (empty: go on).
  void RunCheck(const std::function<std::string()>& validate, const std::function<void()>& exchange);
};

class Tfrmdrivercheck : public TfrmLicenceBase {
  Q_OBJECT

 public:
  explicit Tfrmdrivercheck(TdmMain& dm, QWidget* parent = nullptr);

  static void Execute(TdmMain& dm);
  static Tfrmdrivercheck* Window();
  static void FreeWindow();

  QLabel* lblId;
  QLineEdit* txtId;
  QLabel* lblName;
  QLineEdit* txtName;

  void btnCheckClick() override;

 protected:
  void FormResize() override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TfrmCarNoCheck : public TfrmLicenceBase {
  Q_OBJECT

 public:
  explicit TfrmCarNoCheck(TdmMain& dm, QWidget* parent = nullptr);

  static void Execute(TdmMain& dm);
  static TfrmCarNoCheck* Window();
  static void FreeWindow();

  QLabel* lblChepai;  // shows the chosen province's plate prefix
  QLineEdit* edtChepai;
  QLabel* lblCarType;
  QComboBox* cboCarType;
  QLabel* lblShibie;
  QLineEdit* edtShibie;
  QLabel* lblFadong;
  QLineEdit* edtFadong;

  void btnCheckClick() override;

 protected:
  void FormResize() override;
};
