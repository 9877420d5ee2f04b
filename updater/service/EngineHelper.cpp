/*
 * Lets the engine be loaded in a process of its own, with a report file as the only channel
 * between the two sides. In the helper process, RunEngineHelperCommand does the work and writes
 * either the inventory text or the failure message to the report. In the service, CallEngineHelper
 * removes any old report, runs the helper, reads the report and removes it again.
 * EngineHelperFailure then turns a failed run's report into one log-ready reason.
 */
#include "updater/service/EngineHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/base/ExceptionBase.h"
#include "common/platform/RunTask.h"
#include "common/text/SafeText.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "common/text/TrimText.h"
#include "updater/store/EngineInventory.h"
#include "updater/store/InventoryRecord.h"

namespace PalderSoftware {
namespace {

bool WriteReport(const std::string& path, const std::string& text) {
  // O_NOFOLLOW refuses a link planted at the report's name, and O_TRUNC drops earlier content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A failed or empty write ends the loop, so done falls short and the function answers false.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

std::string ReadReport(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  char block[65536];
  ssize_t n;
  // Reading stops once the text has reached the limit, but the block read last is kept whole, so
  // the text can exceed the limit by up to 65536 bytes.
  while ((n = ::read(fd, block, sizeof block)) > 0 && text.size() < kMaxEngineReportBytes)
    text.append(block, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

int RunEngineHelperCommand(const std::string& option, const std::string& folder, const std::string& report) {
  // Answering -1 for any other option lets main go on to run the service.
  if (option != kProveEngineOption && option != kQueryEngineOption) return -1;
  try {
    if (option == kProveEngineOption) {
      ProveEngineLoads(Utf8ToWide(folder));
      return 0;
    }
    return WriteReport(report, InventoryToText(ReadEngineInventory(Utf8ToWide(folder)))) ? 0 : 1;
  } catch (const ExceptionBase& e) {
    // Only the first line of the report is used later as the reason, and the exit code is 1
    // whether or not this write succeeds.
    WriteReport(report, e.Message() + "\n");
    return 1;
  }
}

std::string EngineHelperFailure(const std::string& report, const char* what, DWORD code) {
  // Example: a report of "No engine  \nmore" gives "No engine"; an empty report with code 1 gives
  // "the test load ended with exit code 1".
  std::string reason = SafeText(TrimRight(report.substr(0, report.find('\n'))));
  return reason.empty() ? FormatString("%s ended with exit code %u", what, code) : reason;
}

DWORD CallEngineHelper(const std::string& program, const char* option, const std::string& folder,
                       const std::string& reportFile, std::string& report) {
  ::unlink(reportFile.c_str());
  // These four arguments are exactly the argc == 4 form that main passes to
  // RunEngineHelperCommand.
  DWORD code = RunTaskAndWait({program, option, folder, reportFile}, kEngineHelperTimeLimitMs);
  report = ReadReport(reportFile);
  ::unlink(reportFile.c_str());
  return code;
}

}  // namespace PalderSoftware
