/*
 * Keeps one freight compose window for the whole run in a window slot, and shows it through
 * Execute. Each use reruns the common opening step, resets the offer controls and blanks the
 * hidden length button before the window is shown. ComposeText always builds the preview as a
 * freight offer from the single Offer set.
 */
#include "publish/ui/uNewMsgFreight.h"

#include <QLabel>
#include <QPushButton>
#include <memory>

#include "forms/uWindowSlot.h"

namespace {
TWindowSlot<TfrmNewMsgFreight> frmNewMsgFreight;
}  // namespace

TfrmNewMsgFreight::TfrmNewMsgFreight(QWidget* parent) : TfrmNewMsg(parent) {
  setObjectName("frmNewMsgFreight");
  setWindowTitle("发布货源");
  Offer = CreateOfferControls(this, "", [this] { ComposeText(); });
  btnVehicleLen = new QPushButton(this);
  btnVehicleLen->setObjectName("btnVehicleLen");
  btnVehicleLen->hide();
  Loaded();
}

void TfrmNewMsgFreight::ComposeText() {
  lblContent->setText(QString::fromStdString(Compose(mcFreight, Offer)));
}

void TfrmNewMsgFreight::PlaceOffer(int top, int bottom) {
  (void)bottom;
  if (!Offer.edtExt) return;  // not built yet
  PlaceOfferControls(Offer, mcFreight, 4, top, width() - 8);
}

bool TfrmNewMsgFreight::Execute(int32_t boardCity, const TComposeContext& context, TComposed& result) {
  // Kept for the run and owned here: no parent, which would delete it first.
  TfrmNewMsgFreight& form = frmNewMsgFreight.Open();
  form.InitCommon(boardCity, context);
  // Reset leaves the extra information as it was typed last time, because the same window is
  // reused.
  form.Offer.Reset();
  form.btnVehicleLen->setText("");
  return form.ShowComposer(mcFreight, result);
}

TfrmNewMsgFreight* TfrmNewMsgFreight::Window() {
  return frmNewMsgFreight.Window();
}

void TfrmNewMsgFreight::FreeWindow() {
  frmNewMsgFreight.Free();
}
