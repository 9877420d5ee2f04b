/*
 * One atomic slot holds the default event log: a claim fills it only while it is empty, and a
 * release clears it only while it still holds that log.
 */
#include "common/platform/Logging.h"

#include <atomic>

namespace PalderSoftware {
namespace {
std::atomic<IEventLogging*> g_defaultEventLog{nullptr};
}

IEventLogging* DefaultEventLog() { return g_defaultEventLog.load(); }

bool ClaimDefaultEventLog(IEventLogging* log) {
  IEventLogging* expected = nullptr;
  return g_defaultEventLog.compare_exchange_strong(expected, log);
}

// A log whose claim failed leaves another log's claim in place.
void ReleaseDefaultEventLog(IEventLogging* log) {
  IEventLogging* expected = log;
  g_defaultEventLog.compare_exchange_strong(expected, nullptr);
}

}  // namespace PalderSoftware
