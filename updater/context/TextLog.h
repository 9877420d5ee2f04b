#pragma once
// The service's daily text log: one file per local day named base name, "MonDD"
// and ".log", files older than the keep days deleted when a new one opens, a
// 32-bit level mask, optional console echo, thread identifiers and a version
// header. Logging never throws.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/platform/Clock.h"
#include "common/platform/Logging.h"

namespace PalderSoftware {

class CTextLog : public ILogging {
 public:
  // The version text is the four numbers joined with ".".
  CTextLog(unsigned major, unsigned minor, unsigned patch, unsigned build, IClock& clock = SystemClock());
  ~CTextLog();
  CTextLog(const CTextLog&) = delete;
  CTextLog& operator=(const CTextLog&) = delete;

  // Closes any file, takes the base name (a trailing ".log" in any case
  // removed) and opens the file for today. False, and the mask set to 0, when
  // it cannot be opened.
  bool Open(const std::string& baseName, int keepDays, DWORD sizeLimit, bool lockWrites, bool threadIds,
            bool versionHeader);
  void SetConsoleEcho(bool on) { m_echo = on; }
  void SetMask(DWORD mask) { m_mask = mask; }
  DWORD Mask() const { return m_mask; }
  bool Log(DWORD level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  bool LogV(DWORD level, const char* format, va_list args);
  std::string LastError() const;
  // The path of the file in use, empty when none is open.
  std::string CurrentFile() const;

 private:
  bool EnsureFile(std::int64_t now);
  void CleanUp(std::int64_t now);

  IClock& m_clock;
  std::string m_baseName;
  std::string m_dateSuffix;
  std::string m_versionText;
  std::FILE* m_file = nullptr;
  std::string m_filePath;
  int m_keepDays = 0;
  DWORD m_sizeLimit = 0;
  std::atomic<bool> m_echo{false};
  std::atomic<DWORD> m_mask{0};
  bool m_lockWrites = false;
  bool m_threadIds = false;
  bool m_versionHeader = false;
  int m_openDay = -1;
  mutable std::recursive_mutex m_lock;
  std::string m_lastError;
};

}  // namespace PalderSoftware
