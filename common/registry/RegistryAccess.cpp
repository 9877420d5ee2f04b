/*
 * Creates the registry's store files and folders when they are missing, then gives them modes for
 * a gateways' group, or root-only modes when the group is negative. The private folder is ensured
 * first. Registry keys are then created through RegCreateKeyEx so that the main and private stores
 * exist. Each folder is opened with O_NOFOLLOW, each file through OpenRegularFile, and every
 * change goes through that descriptor. The shared engine-state file is made here as an empty file.
 */
#include "common/registry/RegistryAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/MachineRoot.h"
#include "common/platform/SafeOpen.h"
#include "common/registry/RegistryStore.h"

namespace PalderSoftware {

namespace {

// Everything before the last slash; a path without a slash comes back whole.
std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Opens the path and passes the descriptor, the group and the chosen mode to SetOwnerAndMode.
// withGroup is used when group is at least 0, withoutGroup otherwise. On failure, error gets the
// path with errno's text.
bool SetAccess(const std::string& path, bool folder, long group, mode_t withGroup, mode_t withoutGroup,
               std::string& error) {
  int fd = folder ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY)
                  : OpenRegularFile(path, O_RDONLY);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = SetOwnerAndMode(fd, group, group >= 0 ? withGroup : withoutGroup);
  if (!ok) error = path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

// Anything already at that name counts as made; SetAccess later fails on it if it is not a folder.
bool MakeFolder(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool SecureRegistryFiles(long gatewayGroup, std::string& error) {
  std::string privateFolder = MachineRoot::PrivateFolder();
  if (!EnsurePrivateFolder(privateFolder)) {
    error = privateFolder + ": " + std::strerror(errno);
    return false;
  }
  // The main and private files exist before anyone else could plant
  // something in their place.
  for (const wchar_t* key : {L"SOFTWARE", kPrivateStoreKey}) {
    // Each key lands in its own store: creating SOFTWARE makes the main file, and creating
    // kPrivateStoreKey makes the private one.
    HKEY created = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_READ, &created, nullptr);
    if (rc != 0) {
      error = "cannot create the registry's store files (" + std::to_string(rc) + ")";
      return false;
    }
    RegCloseKey(created);
  }
  std::string main = MachineRoot::RegistryFile();
  std::string secrets = MachineRoot::PrivateRegistryFile();
  std::string shared = MachineRoot::SharedEngineStateRegistryFile();
  // Folders are set before the files in them. The private folder and file get root-only modes
  // whatever the group.
  if (!SetAccess(FolderOf(main), true, gatewayGroup, 0750, 0700, error) ||
      !SetAccess(main, false, gatewayGroup, 0640, 0600, error) ||
      !SetAccess(FolderOf(secrets), true, -1, 0700, 0700, error) ||
      !SetAccess(secrets, false, -1, 0600, 0600, error) || !MakeFolder(FolderOf(shared), error))
    return false;
  // The gateways' shared engine state is created empty (SQLite makes an
  // empty file a database on the first write) and never read here.
  int fd = OpenRegularFile(shared, O_RDONLY | O_CREAT, 0600);
  if (fd < 0) {
    error = shared + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  // A folder made here stays 0700 until the file inside it exists, and only then gets the group's
  // mode.
  return SetAccess(FolderOf(shared), true, gatewayGroup, 03770, 0700, error) &&
         SetAccess(shared, false, gatewayGroup, 0660, 0600, error);
}

}  // namespace PalderSoftware
