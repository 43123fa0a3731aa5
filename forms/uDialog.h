// The dialog window: a TfrmBase whose caption, once the window's
// construction ran (Loaded), is its own caption + " - " + the application
// title.
#pragma once

#include "forms/uBase.h"

class TfrmDialog : public TfrmBase {
  Q_OBJECT

 public:
  explicit TfrmDialog(QWidget* parent = nullptr);

 protected:
  void CreateForm() override;
};
