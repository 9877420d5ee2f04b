#pragma once
// The system's event log: reports go to the systemd journal (syslog when no
// journal runs) under the source name, with the event identifier in the field
// VEXGARD_EVENT_ID. When VEXGARD_EVENTLOG names a file, every event is also
// appended there as one JSON line {time, source, type, id, text}.
// Registering the source writes its key under
// SYSTEM\CurrentControlSet\Services\EventLog\Application, which keeps the
// failure path the programs rely on.
#include <map>
#include <mutex>
#include <string>

#include "common/base/ExceptionBase.h"
#include "common/platform/Logging.h"

namespace PalderSoftware {

constexpr DWORD kEventInformation = 0x000003E8;
constexpr DWORD kEventWarning = 0x800007D0;
constexpr DWORD kEventError = 0xC0000BB8;

class CEventException : public ExceptionBase {
 public:
  explicit CEventException(std::string message) : ExceptionBase(0, std::move(message)) {}
};

class CDTLEventLog : public IEventLogging {
 public:
  enum class EventType { Error, Warning, Information };

  // messageTable maps identifiers to texts with "%1" for the insertion.
  CDTLEventLog(std::wstring sourceName, std::map<DWORD, std::string> messageTable);
  ~CDTLEventLog() override;
  CDTLEventLog(const CDTLEventLog&) = delete;
  CDTLEventLog& operator=(const CDTLEventLog&) = delete;

  bool Log(DWORD level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  bool LogError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  bool LogWarning(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  bool LogInformation(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  virtual void OnMessage(const std::string& text);

  // Writes SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>
  // with EventMessageFile (module, or the running executable) and
  // TypesSupported 31.
  bool Register(const std::wstring& module = L"");
  bool Open();
  bool IsOpen() const { return m_open; }
  std::string LastError() const;

 private:
  bool Report(EventType type, DWORD eventId, const char* format, va_list args);
  void Fail(const std::string& error);
  std::string Render(DWORD eventId, const std::string& text) const;

  std::wstring m_sourceName;
  std::map<DWORD, std::string> m_messageTable;
  bool m_open = false;
  mutable std::mutex m_errorLock;
  std::string m_lastError;
};

}  // namespace PalderSoftware
