#include "publish/ui/uNewMsgVehicle.h"

#include <QGroupBox>
#include <QLabel>
#include <memory>

#include "forms/uWindowSlot.h"

namespace {
TWindowSlot<TfrmNewMsgVehicle> frmNewMsgVehicle;
}  // namespace

TfrmNewMsgVehicle::TfrmNewMsgVehicle(QWidget* parent) : TfrmNewMsg(parent) {
  setObjectName("frmNewMsgVehicle");
  setWindowTitle("发布车源");
  GroupBox1 = new QGroupBox("车源信息", this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox2 = new QGroupBox("货源信息", this);
  GroupBox2->setObjectName("GroupBox2");
  Offer = CreateOfferControls(GroupBox1, "", [this] { ComposeText(); });
  // The second group's fields take no part in the text.
  Offer1 = CreateOfferControls(GroupBox2, "1", [] {});
  Loaded();
}

void TfrmNewMsgVehicle::ComposeText() {
  lblContent->setText(QString::fromStdString(Compose(mcVehicle, Offer)));
}

void TfrmNewMsgVehicle::PlaceOffer(int top, int bottom) {
  if (!Offer1.edtExt) return;  // not built yet
  // Group 1 holds the three rows of the offer; group 2 what room is left.
  const int w = width() - 8;
  const int rows = 3 * 32 + 22;
  GroupBox1->setGeometry(4, top, w, rows);
  PlaceOfferControls(Offer, mcVehicle, 6, 18, w - 12);
  const int top2 = top + rows + 4;
  GroupBox2->setGeometry(4, top2, w, std::max(0, bottom - top2));
  PlaceOfferControls(Offer1, mcFreight, 6, 18, w - 12);
}

bool TfrmNewMsgVehicle::Execute(int32_t boardCity, const TComposeContext& context, TComposed& result) {
  // Kept for the run and owned here: no parent, which would delete it first.
  TfrmNewMsgVehicle& form = frmNewMsgVehicle.Open();
  form.InitCommon(boardCity, context);
  form.Offer.Reset();
  return form.ShowComposer(mcVehicle, result);
}

TfrmNewMsgVehicle* TfrmNewMsgVehicle::Window() {
  return frmNewMsgVehicle.Window();
}

void TfrmNewMsgVehicle::FreeWindow() {
  frmNewMsgVehicle.Free();
}
