/*
 * A modal picker on TfrmGridSel. Prepare fills List with the first entry and then the words, and
 * clears ChosenIndex. exec runs the window, a tap calls ChooseEntry, which records the index and
 * accepts. Chosen hands back that entry's text only after an accepted close.
 */
#include "pickers/uTextSel.h"

TfrmTextSel::TfrmTextSel(QWidget* parent) : TfrmGridSel("选择文本", "grdText", parent), grdText(grid_) {
  Loaded();
}

void TfrmTextSel::Prepare(const std::string& first, std::span<const std::string_view> words) {
  List.clear();
  List.push_back({first, 0});
  for (std::string_view word : words) List.push_back({std::string(word), 0});
  ListChanged();
  ChosenIndex = -1;
}

bool TfrmTextSel::Chosen(std::string& text) const {
  if (result() != Accepted || ChosenIndex < 0) return false;
  text = List[ChosenIndex].Text;
  return true;
}

bool TfrmTextSel::Execute(const std::string& first, std::span<const std::string_view> words,
                          std::string& text, QWidget* parent) {
  TfrmTextSel form(parent);
  form.Prepare(first, words);
  form.exec();
  return form.Chosen(text);
}

void TfrmTextSel::ChooseEntry(int index) {
  ChosenIndex = index;
  accept();
}
