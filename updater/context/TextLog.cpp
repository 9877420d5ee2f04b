/*
 * Writes timestamped text lines to a log file. When keep days is positive, the file name carries
 * the local month and day, and a new file opens when the day changes. Files of the same base name
 * older than the keep days are deleted as each new one opens. Open fixes the settings and opens
 * the first file. LogV filters by the level mask, builds the line, echoes it and then calls
 * EnsureFile, which reopens the file as needed before each write. One recursive mutex guards the
 * file state, while the mask and the echo flag are atomics read without it.
 */
#include "updater/context/TextLog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <strings.h>

#include "common/platform/ErrorText.h"
#include "common/text/StringFormat.h"
#include "common/platform/Win32Errors.h"
#include "common/text/TrimText.h"

namespace PalderSoftware {
namespace {

constexpr size_t kMaxLineBytes = 2048;  // with the terminator
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns "." when there is no slash and "/" for a file in the root. For example, "/x" gives "/"
// and "logs/a" gives "logs".
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CTextLog::CTextLog(unsigned major, unsigned minor, unsigned patch, unsigned build, IClock& clock)
    : m_clock(clock), m_versionText(FormatString("%u.%u.%u.%u", major, minor, patch, build)) {}

CTextLog::~CTextLog() {
  if (m_file) std::fclose(m_file);
}

std::string CTextLog::LastError() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_lastError;
}

std::string CTextLog::CurrentFile() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_file ? m_filePath : std::string();
}

bool CTextLog::Open(const std::string& baseName, int keepDays, DWORD sizeLimit, bool lockWrites, bool threadIds,
                    bool versionHeader) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  m_baseName = baseName;
  // The check ignores case, so "app.LOG" becomes "app". EnsureFile adds the date suffix and ".log"
  // back.
  if (m_baseName.size() >= 4 && strcasecmp(m_baseName.c_str() + m_baseName.size() - 4, ".log") == 0)
    m_baseName.resize(m_baseName.size() - 4);
  m_dateSuffix.clear();
  m_keepDays = keepDays;
  m_sizeLimit = sizeLimit;
  m_lockWrites = lockWrites;
  // Thread ids are written only when writes are locked.
  m_threadIds = threadIds && lockWrites;
  m_versionHeader = versionHeader;
  m_openDay = -1;
  if (!EnsureFile(m_clock.Now())) {
    // A failed open turns logging off. Later Log calls with echo off return true at once without
    // touching any file.
    m_mask = 0;
    return false;
  }
  return true;
}

// Deletes regular files in the base name's folder whose names start with the base name, end in
// ".log" and were last modified more than keepDays days before now. Because lstat reports the link
// itself, symbolic links are skipped. With keepDays 7, a file last written before now - 604800 is
// removed.
void CTextLog::CleanUp(std::int64_t now) {
  std::string dir = DirectoryOf(m_baseName);
  std::string prefix = NameOf(m_baseName);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0)
      continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::int64_t>(st.st_mtime) < now - static_cast<std::int64_t>(m_keepDays) * 86400)
      ::unlink(path.c_str());
  }
  ::closedir(listing);
}

// Keeps the open file while it belongs to today (or the log is not daily) and is below any size
// limit. Otherwise it closes the file, prunes old files in daily mode and opens base name + suffix
// such as "Mar05" + ".log" for appending. The "e" flag makes the file close-on-exec.
bool CTextLog::EnsureFile(std::int64_t now) {
  std::tm local = m_clock.LocalTime(now);
  bool daily = m_keepDays > 0;
  if (m_file && (!daily || local.tm_yday == m_openDay)) {
    if (m_sizeLimit == 0 || std::ftell(m_file) < static_cast<long>(m_sizeLimit)) return true;
  }
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  if (daily) {
    CleanUp(now);
    m_dateSuffix = FormatString("%s%02d", kMonths[local.tm_mon % 12], local.tm_mday);
  } else {
    m_dateSuffix.clear();
  }
  m_filePath = m_baseName + m_dateSuffix + ".log";
  m_file = std::fopen(m_filePath.c_str(), "ae");
  if (!m_file) {
    m_lastError = TrimRight("Failed to open <" + m_filePath + "> - " +
                            ErrorTextOfCode(Win32ErrorFromErrno(errno), ErrorStyle::TextOnly));
    return false;
  }
  // After the seek, ftell gives the file's current size, so the version header goes only into a
  // new or empty file.
  std::fseek(m_file, 0, SEEK_END);
  m_openDay = local.tm_yday;
  if (m_versionHeader && std::ftell(m_file) == 0) {
    std::fprintf(m_file, "Product Version %s\n", m_versionText.c_str());
    std::fflush(m_file);
  }
  return true;
}

bool CTextLog::Log(DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = LogV(level, format, args);
  va_end(args);
  return ok;
}

bool CTextLog::LogV(DWORD level, const char* format, va_list args) {
  // The mask is read once, so the filter and the file write below agree even if SetMask runs in
  // between.
  DWORD mask = m_mask;
  if (!m_echo && (level & mask) == 0) return true;

  std::int64_t nowMs = m_clock.NowMs();
  std::int64_t now = nowMs / 1000;
  std::tm local = m_clock.LocalTime(now);
  int ms = static_cast<int>(nowMs % 1000);
  // A line starts like "01234 09:05:07.042 " with a thread id, or "09:05:07.042 " without one.
  std::string line = m_threadIds
                         ? FormatString("%05d %02d:%02d:%02d.%03d ", static_cast<int>(::gettid()), local.tm_hour,
                                        local.tm_min, local.tm_sec, ms)
                         : FormatString("%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec, ms);
  line += FormatStringV(format, args);
  // Longer lines are cut to 2047 bytes so that, with a terminator, they fit kMaxLineBytes. The cut
  // can drop a trailing newline.
  if (line.size() > kMaxLineBytes - 1) line.resize(kMaxLineBytes - 1);

  // The lock is taken only when Open asked for locked writes.
  std::unique_lock<std::recursive_mutex> guard(m_lock, std::defer_lock);
  if (m_lockWrites) guard.lock();
  if (m_echo) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // With echo on, every line reaches the file whatever its level, as long as the mask is not zero.
  if (mask != 0 && (m_echo || (level & mask) != 0)) {
    if (!EnsureFile(now)) return false;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
  }
  return true;
}

}  // namespace PalderSoftware
