// The search window: a city, a category and two keyword lists (all-of on
// the left, any-of on the right) fed by typing and by the selection windows
// for places, goods kinds and vehicle kinds. The lists' rules are
// TKeywordList's (board/uSearchQuery.h); the window keeps one per list and
// shows it.
//
// One window per run: Execute creates it the first time and keeps it until
// FreeWindow, so the lists, the category and the typed text survive
// between searches; the city is set from the board each time it opens.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board/uSearchQuery.h"
#include "forms/uDialog.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

class TfrmSearch : public TfrmDialog {
  Q_OBJECT

 public:
  explicit TfrmSearch(QWidget* parent = nullptr);

  QPushButton* btnCity;  // caption: the city's name; the code is CityTag
  int32_t CityTag = 0;
  QRadioButton* rdoCatAll;
  QRadioButton* rdoCat20003;
  QRadioButton* rdoCat20004;
  QLabel* lblKey;
  QLineEdit* txtKey;
  QLabel* lblAndKey;
  QListWidget* lstAndKey;
  QLabel* lblOrKey;
  QListWidget* lstOrKey;
  QPushButton* btnAndAddLocation;
  QPushButton* btnAndAddFreight;
  QPushButton* btnAndAddVehicle;
  QPushButton* btnAndAddKey;
  QPushButton* btnAndClear;
  QPushButton* btnAndDelete;  // hidden: double-click on an entry
  QPushButton* btnOrAddLocation;
  QPushButton* btnOrAddFreight;
  QPushButton* btnOrAddVehicle;
  QPushButton* btnOrAddKey;
  QPushButton* btnOrClear;
  QPushButton* btnOrDelete;  // hidden
  QPushButton* btnOK;        // "搜索"
  QPushButton* cancel;       // "取消"
  // Set by confirming.
  bool OK = false;

  const TKeywordList& AndKeys() const { return andKeys_; }
  const TKeywordList& OrKeys() const { return orKeys_; }
  // 20003 or 20004 when that button is checked, else 1.
  int32_t Category() const;
  // The query confirmed last (valid after Execute returned true).
  const TSearchQuery& Query() const { return query_; }

  // Opens the window for City (its name on btnCity). True when the user
  // confirmed; then Query() is what the board searches (or lists).
  static bool Execute(int32_t city);
  // The run's window (null before the first Execute), and its end.
  static TfrmSearch* Window();
  static void FreeWindow();

  // The commands (also the buttons' handlers).
  void SetCity(int32_t city);
  void AddTypedKeys(bool toAll);
  void AddKey(bool toAll, const std::string& utf8);
  void ClearKeys(bool toAll);
  void DeleteSelected(bool toAll);
  void Confirm();

 protected:
  void FormResize() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowLists();
  void PickCity();
  void PickLocation(bool toAll);
  void PickWord(bool toAll, const char* first, bool goods);

  TKeywordList andKeys_;
  TKeywordList orKeys_;
  TSearchQuery query_;
};

// What the search command starts on the board.
struct TSearchTarget {
  std::function<void(int32_t city, int32_t category)> StartList;
  std::function<void(const TSearchQuery& query)> StartSearch;
};

// The main window's search command: the search window opened for the
// board's city (the home city when the board shows none); on confirmation
// the board lists the chosen city when both lists are empty, else searches
// it. True when the user confirmed.
bool SearchCommand(int32_t boardCity, int32_t homeCity, const TSearchTarget& board);
