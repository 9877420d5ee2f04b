#pragma once
// A Win32-style event, manual-reset or auto-reset, on one eventfd. Set() is a
// single write(2) that keeps errno, so a signal handler may call it. Lock
// waits for the event; an auto-reset event is reset by the wait that takes
// it, so one Set releases one waiter. WaitForAnyEvent waits on several.
#include <initializer_list>
#include <span>

#include "common/platform/SyncObject.h"

namespace PalderSoftware {

class CEvent : public CSyncObject {
 public:
  // Throws CPalderException "CEvent: eventfd Error - <text>" when the system
  // has no descriptor to give.
  explicit CEvent(bool initiallySignalled = false, bool manualReset = false);
  ~CEvent() override;

  // Signals the event. Async-signal-safe.
  void Set();
  // Returns the event to non-signalled.
  void Reset();
  bool IsManualReset() const { return m_manualReset; }

  // True when the event was signalled within the time-out (an auto-reset
  // event is then reset); false on time-out, with the last error 258.
  bool Lock(DWORD timeoutMs = INFINITE) override;
  // Nothing to give back for an event; always true.
  bool Unlock() override { return true; }

 private:
  friend DWORD WaitForAnyEvent(std::span<CEvent* const> events, DWORD timeoutMs);
  // Takes the event when it is signalled, without waiting.
  bool TryTake();

  int m_fd;
  bool m_manualReset;
};

// Waits until one of the events is signalled: WAIT_OBJECT_0 + its index, the
// first listed when several are; WAIT_TIMEOUT; WAIT_FAILED with the last error
// set (also for an empty list). Only the event answered is taken.
DWORD WaitForAnyEvent(std::span<CEvent* const> events, DWORD timeoutMs);
DWORD WaitForAnyEvent(std::initializer_list<CEvent*> events, DWORD timeoutMs);

}  // namespace PalderSoftware
