#pragma once
// The logging interfaces of the service, and the process-wide default event
// log: the first event log that opened its source. Foundation code that must
// warn (DelTree) reports there; with none registered the warning is dropped.
#include "common/base/Win32Types.h"

namespace PalderSoftware {

struct ILogging {
  // Returns true when the message was handled.
  virtual bool Log(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;

 protected:
  ~ILogging() = default;
};

struct IEventLogging : ILogging {
  virtual ~IEventLogging() = default;
  virtual bool LogError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual bool LogWarning(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual bool LogInformation(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// The process-wide default event log, or null. Setting it is the event log's
// own business (it claims the slot when its source opens and clears it when
// it goes); a claim when the slot is taken does nothing and returns false.
IEventLogging* DefaultEventLog();
bool ClaimDefaultEventLog(IEventLogging* log);
void ReleaseDefaultEventLog(IEventLogging* log);

}  // namespace PalderSoftware
