#include "common/registry/RegistryAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/MachineRoot.h"
#include "common/registry/RegistryStore.h"

namespace PalderSoftware {

namespace {

std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

bool SetAccess(const std::string& path, bool folder, long group, mode_t withGroup, mode_t withoutGroup,
               std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  if (::geteuid() == 0 && ::fchown(fd, 0, group >= 0 ? static_cast<gid_t>(group) : 0) != 0) ok = false;
  if (ok && ::fchmod(fd, group >= 0 ? withGroup : withoutGroup) != 0) ok = false;
  if (!ok) error = path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool SecureRegistryFiles(long gatewayGroup, std::string& error) {
  // Both files exist before anyone else could plant something in their place.
  for (const wchar_t* key : {L"SOFTWARE", kEngineStateStoreKey}) {
    HKEY created = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_READ, &created, nullptr);
    if (rc != 0) {
      error = "cannot create the registry's store files (" + std::to_string(rc) + ")";
      return false;
    }
    RegCloseKey(created);
  }
  std::string main = MachineRoot::RegistryFile();
  std::string state = MachineRoot::EngineStateRegistryFile();
  return SetAccess(FolderOf(main), true, gatewayGroup, 0750, 0700, error) &&
         SetAccess(main, false, gatewayGroup, 0640, 0600, error) &&
         SetAccess(FolderOf(state), true, gatewayGroup, 03770, 0700, error) &&
         SetAccess(state, false, gatewayGroup, 0660, 0600, error);
}

}  // namespace PalderSoftware
