// The one window of a kind that the program keeps from one opening to the
// next (what the user typed or chose stays): made at the first opening,
// reached while it lives, freed at the program's end or when its owner
// says so.
#pragma once

#include <memory>
#include <utility>

template <class TForm>
class TWindowSlot {
 public:
  // The window, made from `args` when there is none yet.
  template <class... Args>
  TForm& Open(Args&&... args) {
    if (!form_) form_ = std::make_unique<TForm>(std::forward<Args>(args)...);
    return *form_;
  }
  // The window, or nullptr before the first opening and after Free.
  TForm* Window() const { return form_.get(); }
  // Hands the window over (the slot is empty after).
  std::unique_ptr<TForm> Take() { return std::move(form_); }
  void Free() { form_.reset(); }

 private:
  std::unique_ptr<TForm> form_;
};
