/*
 * Deletes old engine folders from the installation's "Engine" store. ExpireEngines reads the
 * published engine's path from CEngineStore, lists the store's real subfolders apart from hidden
 * names and the published one, sorts them by EngineDirKey from highest down and keeps the first
 * two. Each later folder is emptied with DelTree and then removed with rmdir.
 */
#include "updater/store/EngineExpiry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <strings.h>
#include <vector>

#include "common/files/DelTree.h"
#include "common/base/ExceptionBase.h"
#include "common/files/PathNames.h"
#include "common/text/StringConversion.h"
#include "updater/context/KillPoint.h"
#include "updater/context/UpdateJob.h"
#include "common/text/SafeText.h"

namespace PalderSoftware {

// strtol stops at the first non-digit, so "12.3-4" gives 12, 3 and 4, "7" gives 7, 0 and -1, and a
// name without leading digits gets first 0.
EngineDirKey::EngineDirKey(const std::string& name) {
  first = std::strtol(name.c_str(), nullptr, 10);
  auto dot = name.find('.');
  if (dot != std::string::npos) second = std::strtol(name.c_str() + dot + 1, nullptr, 10);
  auto dash = name.find('-');
  if (dash != std::string::npos) suffix = std::strtol(name.c_str() + dash + 1, nullptr, 10);
}

void ExpireEngines(const UpdateJob& job) {
  std::wstring enginePath;
  try {
    enginePath = CEngineStore::Published().enginePath;
  } catch (const ExceptionBase& e) {
    job.report.EventLog().LogError("Error deleting old engine files: %s\n", e.Message().c_str());
    return;
  }
  std::string published = WideToUtf8(FileNamePart(enginePath));
  std::string store = WideToUtf8(CombinePath(job.settings.installPath, std::wstring(L"Engine")));
  DIR* listing = ::opendir(store.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name[0] == '.') continue;  // the store's own, never an engine
    struct stat st;
    // lstat is used, not stat, so a symbolic link to a folder is not S_ISDIR and is never listed
    // or handed to DelTree.
    if (::lstat((store + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The comparison ignores case; with an empty published path no folder is spared here, and only
    // the two highest survive.
    if (!enginePath.empty() && strcasecmp(name.c_str(), published.c_str()) == 0) continue;
    names.push_back(name);
  }
  ::closedir(listing);
  if (names.empty()) return;

  CTextLog& log = job.report.TextLog();
  log.Log(kLogDetail, "Expiring old engines, keeping the last 2 engines.\n");
  // Descending, and stable so equal keys keep readdir order: 10.2, 10.1-1, 10.1 and 9.5 keep 10.2
  // and 10.1-1, since a suffix of 1 beats the -1 of none.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return EngineDirKey(a) > EngineDirKey(b); });
  int deleted = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < 2) {
      log.Log(kLogDetail, "Keeping %s\n", SafeText(names[i]).c_str());
      continue;
    }
    // Folder "0" has the lowest key (0, 0, -1), so it is always among the last to go.
    if (names[i] == "0") {
      job.report.EventLog().LogInformation("Expiring initial engine.\n");
    } else {
      job.report.EventLog().LogInformation("Expiring engine %s.\n", SafeText(names[i]).c_str());
    }
    std::string folder = store + "/" + names[i];
    DelTree(folder);
    KillPoint("expire");
    ::rmdir(folder.c_str());
    ++deleted;
  }
  log.Log(kLogDetail, "Deleted %d engine(s).\n", deleted);
}

}  // namespace PalderSoftware
