// The common base of the socket components: an Active state switched by Open
// and Close, and guards that refuse changes while active or use while
// inactive. A component is used by one thread at a time.
#pragma once

class TZRCustomSocketComponent {
 public:
  TZRCustomSocketComponent() = default;
  TZRCustomSocketComponent(const TZRCustomSocketComponent&) = delete;
  TZRCustomSocketComponent& operator=(const TZRCustomSocketComponent&) = delete;
  // Concrete components deactivate in their own destructors (a virtual Close
  // cannot be reached from here).
  virtual ~TZRCustomSocketComponent() = default;

  virtual bool GetActive() const = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;

  bool Active() const { return GetActive(); }
  // Opens or closes when Value differs from the current state.
  void SetActive(bool value);

 protected:
  // Exception "不能在激活时执行" when active.
  void CheckInactive() const;
  // Exception "必须激活才能执行" when not active.
  void CheckActive() const;
};
