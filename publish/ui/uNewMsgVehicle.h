// The vehicle compose window ("发布车源"): one vehicle offer, composed from
// the group "车源信息"; the group "货源信息" takes no part in the text. Kept
// for the run like the freight window.
#pragma once

#include "publish/ui/uNewMsg.h"

class TfrmNewMsgVehicle : public TfrmNewMsg {
  Q_OBJECT

 public:
  explicit TfrmNewMsgVehicle(QWidget* parent = nullptr);

  QGroupBox* GroupBox1;   // "车源信息"
  QGroupBox* GroupBox2;   // "货源信息"
  TOfferControls Offer;   // in GroupBox1
  TOfferControls Offer1;  // in GroupBox2

  void ComposeText() override;
  static bool Execute(int32_t boardCity, const TComposeContext& context, TComposed& result);
  static TfrmNewMsgVehicle* Window();
  static void FreeWindow();

 protected:
  void PlaceOffer(int top, int bottom) override;
};
