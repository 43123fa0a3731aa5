// The window in which the user picks one word of a list (a goods kind, a
// vehicle length or kind): the caller's first entry followed by the words,
// in a grid; a tap on an entry chooses it and closes the window.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pickers/uGridSel.h"

class TfrmTextSel : public TfrmGridSel {
  Q_OBJECT

 public:
  explicit TfrmTextSel(QWidget* parent = nullptr);

  TDrawGrid* grdText;

  // List := First followed by Words; the grid laid out; no choice yet.
  void Prepare(const std::string& first, std::span<const std::string_view> words);
  // The chosen entry's text, when the window closed with the OK result
  // after a choice.
  bool Chosen(std::string& text) const;

  // Shows the window modally. True, and Text the chosen entry (UTF-8), when
  // an entry was chosen.
  static bool Execute(const std::string& first, std::span<const std::string_view> words, std::string& text,
                      QWidget* parent = nullptr);

 protected:
  void ChooseEntry(int index) override;
};
