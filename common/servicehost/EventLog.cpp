/*
 * Sends each report to the systemd journal, falling back to syslog when the journal send fails,
 * and can also append it as one JSON line to the file named by VEXGARD_EVENTLOG. Register writes
 * the event source's key into the registry store. Open only marks the log usable and claims it as
 * the default event log. The Log* methods format their printf arguments and pass them through
 * Report. Report first hands the text to the virtual OnMessage, then renders it through the
 * message table. Any failure is recorded for LastError and also passed to OnMessage.
 */
#include "common/servicehost/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "common/platform/ErrorText.h"
#include "common/platform/ProgramPath.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "common/text/TrimText.h"

namespace PalderSoftware {
namespace {

// Report keeps at most kMaxEventBytes - 1 = 2047 bytes of formatted text, so a 3000-byte message
// keeps only its first 2047 bytes.
constexpr size_t kMaxEventBytes = 2048;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern (for
  // example "%1" replaced by "a%1") is not matched again.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += FormatString("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}


}  // namespace

CDTLEventLog::CDTLEventLog(std::wstring sourceName, std::map<DWORD, std::string> messageTable)
    : m_sourceName(std::move(sourceName)), m_messageTable(std::move(messageTable)) {}

// Closing first means a Report arriving during destruction fails with "EventLog not open" before
// the default-log claim made by Open is released.
CDTLEventLog::~CDTLEventLog() {
  m_open = false;
  ReleaseDefaultEventLog(this);
}

std::string CDTLEventLog::LastError() const {
  std::lock_guard<std::mutex> guard(m_errorLock);
  return m_lastError;
}

void CDTLEventLog::OnMessage(const std::string&) {}

// The error is stored under the lock, but OnMessage runs after the lock is dropped, so an override
// may call LastError without deadlocking on the non-recursive mutex.
void CDTLEventLog::Fail(const std::string& error) {
  {
    std::lock_guard<std::mutex> guard(m_errorLock);
    m_lastError = error;
  }
  OnMessage(error);
}

bool CDTLEventLog::Register(const std::wstring& module) {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + m_sourceName;
  CRegistryKey registry;
  try {
    registry.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS);
  } catch (const ExceptionBase& e) {
    Fail("Could not create registry key - " + e.Message());
    return false;
  }
  std::wstring file = module.empty() ? Utf8ToWide(RunningProgramPath()) : module;
  // The byte count includes the terminator, so a 10-character path stored with 4-byte wchar_t
  // gives 11 * 4 = 44 bytes.
  LONG rc = RegSetValueEx(registry.Handle(), L"EventMessageFile", REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc != 0) {
    Fail("Could not set event message file");
    return false;
  }
  DWORD types = 31;
  rc = RegSetValueEx(registry.Handle(), L"TypesSupported", REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                     sizeof types);
  if (rc != 0) {
    Fail("Could not set supported types");
    return false;
  }
  return true;
}

bool CDTLEventLog::Open() {
  // The journal needs no registration; the source name travels with every
  // entry. Opening cannot fail here.
  m_open = true;
  ClaimDefaultEventLog(this);
  return true;
}

std::string CDTLEventLog::Render(DWORD eventId, const std::string& text) const {
  auto it = m_messageTable.find(eventId);
  // An identifier missing from the table renders as the text itself followed by CRLF.
  std::string format = it == m_messageTable.end() ? std::string("%1\r\n") : it->second;
  return ReplaceAll(format, "%1", text);
}

bool CDTLEventLog::Report(EventType type, DWORD eventId, const char* format, va_list args) {
  if (!m_open) {
    Fail("EventLog not open");
    return false;
  }
  std::string text = FormatStringV(format, args);
  if (text.size() > kMaxEventBytes - 1) text.resize(kMaxEventBytes - 1);
  // OnMessage receives the truncated text before rendering, with CRLF pairs turned into single
  // newlines.
  OnMessage(ReplaceAll(text, "\r\n", "\n"));

  std::string source = WideToUtf8(m_sourceName);
  std::string message = TrimRight(Render(eventId, text));
  int priority = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
  const char* typeName = type == EventType::Error ? "error" : type == EventType::Warning ? "warning" : "information";

  int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
                           source.c_str(), "VEXGARD_EVENT_ID=0x%08X", static_cast<unsigned>(eventId),
                           "VEXGARD_EVENT_TYPE=%s", typeName, nullptr);
  // sd_journal_send returns a negative errno when it fails.
  if (rc < 0) {
    // No journal on this machine: the classic system log instead.
    ::syslog(LOG_DAEMON | priority, "%s: %s", source.c_str(), message.c_str());
  }

  // The file is opened, appended to and closed for every event, so the writer holds no descriptor
  // between events. A failed write makes the report return false even though the journal or syslog
  // already received the entry.
  if (const char* file = std::getenv("VEXGARD_EVENTLOG"); file && *file) {
    std::string line = FormatString("{\"time\":%lld,\"source\":%s,\"type\":\"%s\",\"id\":%u,\"text\":%s}\n",
                                    static_cast<long long>(std::time(nullptr)), JsonString(source).c_str(),
                                    typeName, static_cast<unsigned>(eventId), JsonString(message).c_str());
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      Fail("Failed to log event err=" + ErrorTextOfCode(Win32ErrorFromErrno(errno), ErrorStyle::Automatic));
      return false;
    }
  }
  return true;
}

// va_start needs format to be the last named parameter, which holds for each method that expands
// this macro.
#define VEXGARD_REPORT(type, id)            \
  va_list args;                             \
  va_start(args, format);                   \
  bool ok = Report(type, id, format, args); \
  va_end(args);                             \
  return ok

// The level argument is not read, so Log always reports with the error type and kEventError.
bool CDTLEventLog::Log(DWORD, const char* format, ...) { VEXGARD_REPORT(EventType::Error, kEventError); }
bool CDTLEventLog::LogError(const char* format, ...) { VEXGARD_REPORT(EventType::Error, kEventError); }
bool CDTLEventLog::LogWarning(const char* format, ...) { VEXGARD_REPORT(EventType::Warning, kEventWarning); }
bool CDTLEventLog::LogInformation(const char* format, ...) {
  VEXGARD_REPORT(EventType::Information, kEventInformation);
}

#undef VEXGARD_REPORT

}  // namespace PalderSoftware
