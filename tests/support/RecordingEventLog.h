/*
 * Records each log call as a kind and its formatted text, behind a mutex so calls from several
 * threads add whole entries. Each of the four variadic entry points hands its argument list to
 * Record, which formats it with FormatStringV before taking the lock. Construction tries to claim
 * the process-wide default event log and the destructor releases it; Claimed reports whether the
 * claim succeeded.
 */
#pragma once
// An event log for tests that keeps every entry, and claims the process-wide
// default event log for its lifetime (when the slot is free).
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/Logging.h"
#include "common/text/StringFormat.h"

namespace VexgardTest {

class RecordingEventLog : public PalderSoftware::IEventLogging {
 public:
  struct Entry {
    std::string kind;  // "log", "error", "warning", "information"
    std::string text;
    bool operator==(const Entry&) const = default;
  };

  RecordingEventLog() : m_claimed(PalderSoftware::ClaimDefaultEventLog(this)) {}
  ~RecordingEventLog() override { PalderSoftware::ReleaseDefaultEventLog(this); }
  bool Claimed() const { return m_claimed; }

  // The DWORD argument is ignored; only the kind "log" and the text are kept.
  bool Log(DWORD, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    // The va_list is valid only between va_start and va_end in this call, so Record must use it
    // before returning.
    Record("log", format, args);
    va_end(args);
    return true;
  }
  bool LogError(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Record("error", format, args);
    va_end(args);
    return true;
  }
  bool LogWarning(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Record("warning", format, args);
    va_end(args);
    return true;
  }
  bool LogInformation(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Record("information", format, args);
    va_end(args);
    return true;
  }

  // Returns a copy taken under the lock, so a test can look at it while other threads keep
  // logging.
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
  }

 private:
  void Record(const char* kind, const char* format, va_list args) {
    // Formatting runs outside the lock, so only the push_back is serialised.
    std::string text = PalderSoftware::FormatStringV(format, args);
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back({kind, std::move(text)});
  }

  mutable std::mutex m_lock;
  std::vector<Entry> m_entries;
  bool m_claimed;
};

}  // namespace VexgardTest
