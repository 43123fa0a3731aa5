/*
 * Holds the bar's compose window, which is built on the stack for each use. It also holds
 * PublishCommand, which maps the main window's command tag to one of the three compose windows
 * through a TPublishCommand hook, and then runs that command. The command uses the main window's
 * kept publisher, or a temporary one when none is given. FreeComposeWindows releases the two
 * windows that are kept for the run.
 */
#include "publish/ui/uNewMsgs.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <optional>

#include "app/uDM.h"
#include "publish/ui/uNewMsgFreight.h"
#include "publish/ui/uNewMsgVehicle.h"
#include "refdata/uRefData.h"

void FreeComposeWindows() {
  TfrmNewMsgFreight::FreeWindow();
  TfrmNewMsgVehicle::FreeWindow();
}

TfrmNewMsgs::TfrmNewMsgs(QWidget* parent) : TfrmNewMsg(parent) {
  setObjectName("frmNewMsgs");
  setWindowTitle("发布车源");
  rdoVehicle = new QRadioButton("车源信息", this);
  rdoVehicle->setObjectName("rdoVehicle");
  rdoFreight = new QRadioButton("货源信息", this);
  rdoFreight->setObjectName("rdoFreight");
  rdoVehicle->setChecked(true);
  pnlV = new QWidget(this);
  pnlV->setObjectName("pnlV");
  pnlF = new QWidget(this);
  pnlF->setObjectName("pnlF");
  // Both sets can recompose the text: the radio buttons choose which one is read.
  OfferV = CreateOfferControls(pnlV, "", [this] { ComposeText(); });
  OfferF = CreateOfferControls(pnlF, "1", [this] { ComposeText(); });
  // Only the vehicle panel shows at start, which matches rdoVehicle being checked.
  pnlF->hide();
  for (QRadioButton* r : {rdoVehicle, rdoFreight})
    connect(r, &QRadioButton::clicked, this, [this] { rdoClick(); });
  Loaded();
}

void TfrmNewMsgs::ComposeText() {
  // Only the checked offer's set is read. The hidden panel keeps its fields but does not change
  // the text.
  lblContent->setText(QString::fromStdString(rdoVehicle->isChecked() ? Compose(mcVehicle, OfferV)
                                                                     : Compose(mcFreight, OfferF)));
}

void TfrmNewMsgs::rdoClick() {
  ComposeText();
  pnlV->setVisible(rdoVehicle->isChecked());
  pnlF->setVisible(rdoFreight->isChecked());
}

void TfrmNewMsgs::PlaceOffer(int top, int bottom) {
  if (!OfferF.edtExt) return;  // not built yet
  const int w = width();
  rdoVehicle->setGeometry(8, top, 100, 24);
  rdoFreight->setGeometry(116, top, 100, 24);
  const int panelTop = top + 28;
  // Both panels share one rectangle, and only their visibility changes. The offers are placed at
  // top 0 because their coordinates are relative to their panel.
  for (QWidget* p : {pnlV, pnlF}) p->setGeometry(0, panelTop, w, std::max(0, bottom - panelTop));
  PlaceOfferControls(OfferV, mcVehicle, 4, 0, w - 8);
  PlaceOfferControls(OfferF, mcFreight, 4, 0, w - 8);
}

bool TfrmNewMsgs::Execute(int32_t boardCity, int32_t putCity, const TComposeContext& context,
                          TComposed& result, QWidget* parent) {
  TfrmNewMsgs form(parent);
  form.InitCommon(boardCity, context);
  // Set after InitCommon, so it overrides whatever publishing city the opening step left. An
  // unknown code gives an empty caption, because CityName returns an empty view for it.
  form.CityPutTag = putCity;
  form.btnCityPut->setText(QString::fromUtf8(std::string(CityName(putCity))));
  // OfferF needs no Reset, because the window is fresh on each call.
  form.OfferV.Reset();
  form.SyncButtonCaptions();
  form.ComposeText();
  form.Accepted = false;
  // Both the dialog result and the Accepted flag must hold. Otherwise Result is left untouched.
  if (form.exec() != QDialog::Accepted || !form.Accepted) return false;
  // Cleared first so that nothing the caller passed in survives into the result.
  result = {};
  form.FillResult(result, form.rdoVehicle->isChecked() ? mcVehicle : mcFreight);
  return true;
}

int PublishCommand(int tag, TdmMain& dm, TSessionChannel& channel, const TPublishTarget& target) {
  // Unknown tags return before any publisher is built.
  if (tag != 0 && tag != 10 && tag != 20) return 0;
  std::optional<TPublisher> own;
  // A temporary publisher lives only until this function returns.
  if (!target.Publisher) own.emplace(channel, dm.Config(), dm.LastPublishTick);
  TPublisher& publisher = target.Publisher ? *target.Publisher : *own;
  TPublishCommand::THooks hooks;
  // Captures by reference, which works only because Run calls the hook before PublishCommand
  // returns.
  hooks.Compose = [&](TComposed& composed) {
    TComposeContext context;
    context.Session = *dm.Session();
    // Context.Session is a copy taken at compose time. The interval test instead reads the current
    // session each time it runs.
    context.IntervalElapsed = [&] { return publisher.IntervalElapsed(*dm.Session()); };
    if (tag == 10) return TfrmNewMsgFreight::Execute(target.BoardCity, context, composed);
    if (tag == 20) return TfrmNewMsgVehicle::Execute(target.BoardCity, context, composed);
    // For tag 0 the board city is both the departure and the publishing city, and the window gets
    // the main window as its parent.
    return TfrmNewMsgs::Execute(target.BoardCity, target.BoardCity, context, composed, target.Window);
  };
  hooks.PauseRefresh = target.PauseRefresh;
  hooks.ResumeRefresh = target.ResumeRefresh;
  hooks.LoginDialog = target.LoginDialog;
  // With no window, messages are dropped.
  hooks.Message = [&target](const std::string& text) {
    if (target.Window) target.Window->InfoBox(text);
  };
  hooks.BringToFront = [&target] {
    if (target.Window) target.Window->BringToFront();
  };
  // Run gets a getter, so it reads the session afresh each time it needs it.
  return TPublishCommand(publisher, hooks).Run([&dm] { return *dm.Session(); });
}
