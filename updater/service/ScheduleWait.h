#pragma once
// The schedule loop's wait for the stop or the update-now event, injected so
// that tests run the loop without waiting out the 15-second poll.
#include "common/platform/Event.h"

namespace PalderSoftware {

class IScheduleWait {
 public:
  virtual ~IScheduleWait() = default;
  // WAIT_OBJECT_0 for stop, WAIT_OBJECT_0 + 1 for update-now (stop wins when
  // both are set), WAIT_TIMEOUT, or WAIT_FAILED.
  virtual DWORD WaitForStopOrUpdate(CEvent& stop, CEvent& updateNow, DWORD timeoutMs) = 0;
};

class CEventScheduleWait : public IScheduleWait {
 public:
  DWORD WaitForStopOrUpdate(CEvent& stop, CEvent& updateNow, DWORD timeoutMs) override {
    return WaitForAnyEvent({&stop, &updateNow}, timeoutMs);
  }
};

}  // namespace PalderSoftware
