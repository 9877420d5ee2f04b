#pragma once
// The service's event log: the source "Palder Sophos Updater (64 bit)" with
// the service's message table.
#include "common/servicehost/EventLog.h"

namespace PalderSoftware {

class CSophosEventLog : public CDTLEventLog {
 public:
  CSophosEventLog();
};

}  // namespace PalderSoftware
