/*
 * Appends " - " and the application title to the caption after the base construction.
 */
#include "forms/uDialog.h"

TfrmDialog::TfrmDialog(QWidget* parent) : TfrmBase(parent) {}

void TfrmDialog::CreateForm() {
  TfrmBase::CreateForm();
  setWindowTitle(windowTitle() + " - " + ApplicationTitle());
}
