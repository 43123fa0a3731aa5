// The compose window of the bar's "发布" button: a vehicle or a freight
// offer, chosen by two radio buttons that switch between two panels in the
// same place. Created for each use.
#pragma once

#include "publish/ui/uNewMsg.h"

class TfrmNewMsgs : public TfrmNewMsg {
  Q_OBJECT

 public:
  explicit TfrmNewMsgs(QWidget* parent = nullptr);

  QRadioButton* rdoVehicle;  // "车源信息", checked at start
  QRadioButton* rdoFreight;  // "货源信息"
  QWidget* pnlV;             // the vehicle offer
  QWidget* pnlF;             // the freight offer
  TOfferControls OfferV;     // on pnlV (no suffix)
  TOfferControls OfferF;     // on pnlF (suffix 1)

  void ComposeText() override;
  // PutCity: in, the initial publishing city; out, the chosen one (in
  // Result).
  static bool Execute(int32_t boardCity, int32_t putCity, const TComposeContext& context, TComposed& result,
                      QWidget* parent = nullptr);

 protected:
  void PlaceOffer(int top, int bottom) override;

 private:
  void rdoClick();
};
