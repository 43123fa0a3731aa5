// The identity look-up window (身份证核查): the number and the name, the
// check, and the result area with the photograph on record, the name, sex,
// birthday, place of first registration and number. The result area
// changes only on a match; an enlarged photograph fills the window until
// the next click.
#pragma once

#include <QImage>
#include <memory>

#include "services/ui/uCheckForm.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TfrmIdCheck : public TfrmCheckBase {
  Q_OBJECT

 public:
  explicit TfrmIdCheck(TdmMain& dm, QWidget* parent = nullptr);

  // Creates the window on first use (it stays for the rest of the run) and
  // shows it modally.
  static void Execute(TdmMain& dm);
  // The window Execute made, null before; FreeWindow destroys it.
  static TfrmIdCheck* Window();
  static void FreeWindow();

  QWidget* pnlInput;
  QLabel* lblIdPrompt;
  QLineEdit* txtId;
  QLabel* lblNamePrompt;
  QLineEdit* txtName;
  QPushButton* btnCheck;
  QRadioButton* rdoChinaNet;
  QRadioButton* rdoCncGroup;

  QWidget* pnlPhoto;
  QLabel* imgPhoto;
  QLabel* lblName;
  QLabel* lblSex;
  QLabel* lblBirthday;
  QLabel* lblLocationPrompt;
  QLabel* lblLocation;
  QLabel* lblIdNoPrompt;
  QLabel* lblId;

  QPushButton* btnOK;
  QPushButton* cancel;

  // The identity check (btnOK, btnCheck, Enter in the name field).
  void btnCheckClick();
  // A click on the photograph: enlarge, or back to 96 x 128.
  void imgPhotoClick();
  // The picture shown (null when none).
  const QImage& Photo() const { return photo_; }
  bool PhotoEnlarged() const { return enlarged_; }

 protected:
  void FormResize() override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowMatch(const TIdCheckInput& input, bool photoOnRecord);
  void PlacePhoto();

  QImage photo_;
  bool enlarged_ = false;
};
