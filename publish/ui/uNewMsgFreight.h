// The freight compose window ("发布货源"): one freight offer. Kept for the
// run, so the publishing city and the telephone boxes survive between uses.
#pragma once

#include "publish/ui/uNewMsg.h"

class TfrmNewMsgFreight : public TfrmNewMsg {
  Q_OBJECT

 public:
  explicit TfrmNewMsgFreight(QWidget* parent = nullptr);

  TOfferControls Offer;
  QPushButton* btnVehicleLen;  // hidden (the length is typed)

  void ComposeText() override;
  // The window for BoardCity; true with Result when the user confirmed.
  static bool Execute(int32_t boardCity, const TComposeContext& context, TComposed& result);
  // The run's window (null before the first Execute).
  static TfrmNewMsgFreight* Window();
  static void FreeWindow();

 protected:
  void PlaceOffer(int top, int bottom) override;
};
