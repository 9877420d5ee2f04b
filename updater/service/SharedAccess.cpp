#include "updater/service/SharedAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files/PathNames.h"
#include "common/platform/SafeOpen.h"
#include "common/registry/RegistryAccess.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {

namespace {

std::string Failure(const std::string& path) { return path + ": " + std::strerror(errno); }

}  // namespace

std::string SecureSharedFiles(const std::wstring& installFolder, const std::wstring& tempFolder) {
  long group = -1;
  if (const struct group* found = ::getgrnam(kGatewayGroup)) group = static_cast<long>(found->gr_gid);

  std::string error;
  if (!SecureRegistryFiles(group, error)) return error;

  // The store lock exists, so that readers never need to create it, and only
  // root and the gateways may open it: nobody else can hold it.
  std::string lock = WideToUtf8(CombinePath(installFolder, std::wstring(L"lock")));
  int fd = OpenRegularFile(lock, O_RDONLY | O_CREAT, 0600);
  if (fd < 0) return Failure(lock);
  bool locked = SetOwnerAndMode(fd, group, group >= 0 ? 0640 : 0600);
  ::close(fd);
  if (!locked) return Failure(lock);

  if (group < 0) return "";
  std::string temp = WideToUtf8(tempFolder);
  fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure(temp);
  bool ok = SetOwnerAndMode(fd, group, 01770);
  std::string result = ok ? "" : Failure(temp);
  ::close(fd);
  return result;
}

}  // namespace PalderSoftware
