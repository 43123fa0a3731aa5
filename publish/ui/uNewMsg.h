// The compose windows' base: the three city buttons (publishing city,
// departure, destination), the telephone boxes, the live preview of the
// composed text and the OK / cancel bar; and the offer controls that the
// derived windows place (goods, quantity and unit, vehicle length, kind and
// count, extra information).
//
// The text is composed by publish/uPublish.h from what the controls show;
// OK is refused (the window stays open, the fields kept) inside the
// publishing interval and for a text the request cannot carry.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "forms/uDialog.h"
#include "publish/uPublish.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// What a compose window needs of the session: its values, and the interval
// test of the publisher (true when an offer may go now).
struct TComposeContext {
  TSession Session;
  std::function<bool()> IntervalElapsed;
};

// One set of offer controls. Goods and vehicle buttons keep the chosen word
// as their caption.
struct TOfferControls {
  QLabel* lblHas = nullptr;   // "有"
  QLabel* lblNeed = nullptr;  // "求"
  QPushButton* btnFreight = nullptr;
  QLineEdit* txtNumber = nullptr;
  QComboBox* cboUnit = nullptr;
  QLineEdit* edtLen = nullptr;
  QLabel* lblUnit = nullptr;  // "米"
  QPushButton* btnVehicle = nullptr;
  QLineEdit* txtCount = nullptr;
  QLabel* lblVehicle = nullptr;  // "辆"
  QLabel* lblExt = nullptr;      // "附加信息"
  QLineEdit* edtExt = nullptr;

  // The fields as the composition reads them (cities not included).
  TOfferFields Fields() const;
  // Goods "货", quantity empty, unit "吨", length empty, vehicle "车", count
  // empty (the extra information is kept).
  void Reset();
};

class TfrmNewMsg : public TfrmDialog {
  Q_OBJECT

 public:
  explicit TfrmNewMsg(QWidget* parent = nullptr);

  QWidget* pnlMaker;
  QLabel* Label1;  // "发布到："
  QPushButton* btnCityPut;
  QPushButton* btnCityFrom;
  QLabel* lblCityTo;  // "->"
  QPushButton* btnCityTo;
  // The cities' codes (0 = none), the buttons' Tags.
  int32_t CityPutTag = 0;
  int32_t CityFromTag = 0;
  int32_t CityToTag = 0;
  QWidget* pnlTel;
  QCheckBox* chkTel1;
  QCheckBox* chkTel2;
  QCheckBox* chkMobile;
  QCheckBox* chkCompany;
  QWidget* pnlPreView;
  QLabel* lblContent;
  QPushButton* btnOK;
  QPushButton* cancel;
  bool Accepted = false;

  // The opening step: departure = BoardCity, destination = the home city
  // when it differs (then the destination caption rule), the telephone
  // boxes from the session.
  void InitCommon(int32_t boardCity, const TComposeContext& context);
  // Rebuilds lblContent (display text).
  virtual void ComposeText() = 0;
  // The telephone text of the boxes checked.
  std::string BuildTelephoneText() const;
  // The interval test; shows kPublishTooSoonText when it fails.
  bool PublishIntervalElapsed();
  // A city button was set: its Tag and caption, the destination caption
  // rule, the text composed again.
  void SetCity(QPushButton* button, int32_t city);
  // The text as the result gives it (GBK); raises EOfferText.
  std::string TextGbk() const;

  // OK: the interval and the text checked; only then the OK result.
  void mnuOKClick();

 protected:
  // Creates a set of offer controls (names with Suffix) on Parent, wired to
  // recompose through Recompose.
  TOfferControls CreateOfferControls(QWidget* parent, const QString& suffix, std::function<void()> recompose);
  // Places a set in the order of Kind's text, from Top.
  static void PlaceOfferControls(const TOfferControls& c, int32_t kind, int left, int top, int width);
  // The composed text of Kind from a set and the city buttons.
  std::string Compose(int32_t kind, const TOfferControls& c) const;
  // The results every window gives.
  void FillResult(TComposed& composed, int32_t kind) const;
  // Shows the window with its text composed afresh; true with Result (of
  // Kind) when the user confirmed.
  bool ShowComposer(int32_t kind, TComposed& result);
  void FormResize() override;
  // The window-specific part of FormResize, below pnlMaker.
  virtual void PlaceOffer(int top, int bottom) = 0;

  TComposeContext context_;

 private:
  void CityClick(QPushButton* button);
  void DestinationCaption();
  void pnlTelResize();
};

// Destroys the windows kept for the run (at the end of the program).
void FreeComposeWindows();

// The main window as the publish commands use it.
struct TPublishTarget {
  TfrmBase* Window = nullptr;  // messages and bringing to the front
  int32_t BoardCity = 0;
  std::function<void()> PauseRefresh;
  std::function<void()> ResumeRefresh;
  std::function<bool()> LoginDialog;  // the login window in re-login mode
  // The publisher the main window keeps for the session (it remembers the
  // offers whose answer was lost); null: one for this command only.
  TPublisher* Publisher = nullptr;
};

// The main window's publish commands (TPublishCommand's steps): Tag 10 the
// freight window, 20 the vehicle window, 0 the bar's window with the board's
// city as the publishing city; any other tag does nothing. Returns the
// offers accepted.
int PublishCommand(int tag, TdmMain& dm, TSessionChannel& channel, const TPublishTarget& target);
