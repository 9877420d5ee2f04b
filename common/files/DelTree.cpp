/*
 * Empties a folder through descriptors. Each folder is opened once and its entry names are listed.
 * Every entry is then removed relative to that descriptor, descending into subfolders first.
 * Failures are gathered into one false answer and do not stop the walk.
 */
#include "common/files/DelTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/platform/ErrorText.h"
#include "common/platform/Logging.h"
#include "common/base/PalderException.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"

namespace PalderSoftware {
namespace {

std::vector<std::string> EntryNames(int dirFd) {
  std::vector<std::string> names;
  // A second descriptor is opened because closedir closes the one fdopendir takes, while the
  // caller still needs dirFd for its *at calls.
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return names;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Deletes the entries of the open folder; dirPath names it in warnings.
bool RemoveContents(int dirFd, const std::string& dirPath) {
  bool complete = true;
  for (const std::string& name : EntryNames(dirFd)) {
    const std::string full = dirPath + "/" + name;
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone already
      st.st_mode = 0;                 // unknown: try it as a file
    }
    bool isDirectory = S_ISDIR(st.st_mode);
    if (isDirectory) {
      // Owner read, write and search bits are added so the folder can be listed and its entries
      // unlinked; only permission bits are passed on.
      if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(dirFd, name.c_str(), (st.st_mode | S_IRWXU) & 07777, 0);
      // O_NOFOLLOW keeps the walk from entering a link that took the folder's place after fstatat.
      int subFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (subFd >= 0) {
        // The nested answer is not needed: anything left inside makes the unlinkat below fail,
        // which marks this level incomplete.
        RemoveContents(subFd, full);
        ::close(subFd);
      }
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
        complete = false;
        if (IEventLogging* log = DefaultEventLog()) log->LogWarning("Cannot remove directory <%s>", full.c_str());
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      complete = false;
      std::string reason = SystemDescription(SetLastErrorFromErrno(errno));
      if (IEventLogging* log = DefaultEventLog())
        log->LogWarning("Cannot unlink file <%s>, error = (%s)", full.c_str(), reason.c_str());
    }
  }
  return complete;
}

}  // namespace

bool DelTree(const std::string& folder) {
  if (folder.empty()) throw CPalderException("DelTree passed a NULL path.");
  if (folder.find('\0') != std::string::npos) {
    // The system would see only the text before the NUL: a different folder.
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A folder that is not there has nothing below it.
    bool absent = errno == ENOENT;
    SetLastErrorFromErrno(errno);
    // Only a missing folder is true; any other open failure, such as ENOTDIR, is false with its
    // code as the last error.
    return absent;
  }
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are dropped, so "/tmp/x//" gives warnings like "/tmp/x/a"; the root becomes
  // empty so its entries read "/a".
  bool complete = RemoveContents(fd, path == "/" ? std::string() : path);
  ::close(fd);
  return complete;
}

bool DelTree(const std::wstring& folder) {
  if (folder.empty()) throw CPalderException("DelTree passed a NULL path.");
  std::string utf8;
  if (!TryWideToUtf8(folder, utf8)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return DelTree(utf8);
}

}  // namespace PalderSoftware
