/*
 * Opens files and prepares folders so that a link, FIFO, device or another user's file planted in
 * a shared folder is refused. Every failure answers -1 or false with errno set, and closes any
 * descriptor it opened first.
 */
#include "common/platform/SafeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace PalderSoftware {

int OpenRegularFileAt(int folder, const std::string& name, int flags, unsigned mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_NOFOLLOW makes a link
  // in the last component fail with ELOOP.
  int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat st;
  // The error is saved before close, so close cannot overwrite the errno the caller sees.
  int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  // Regular files do not block; what is read or written later expects the usual semantics.
  int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

int OpenRegularFile(const std::string& path, int flags, unsigned mode) {
  return OpenRegularFileAt(AT_FDCWD, path, flags, mode);
}

bool SetOwnerAndMode(int fd, long group, unsigned mode) {
  struct stat st;
  if (::geteuid() == 0) {
    if (::fchown(fd, 0, group >= 0 ? static_cast<gid_t>(group) : 0) != 0) return false;
  } else if (::fstat(fd, &st) != 0) {
    return false;
  } else if (st.st_uid != ::geteuid()) {
    errno = EPERM;  // only files of our own may hold what we trust
    return false;
  }
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

bool EnsurePrivateFolder(const std::string& path) {
  // Starting the search at index 1 skips the root slash: for "/a/b/c" this creates "/a" and then
  // "/a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : st.st_uid != ::geteuid() ? EPERM : 0;
  // mkdir's mode is reduced by the umask, and an existing folder keeps whatever mode it has, so
  // 0700 is forced here.
  if (error == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) error = errno;
  ::close(fd);
  errno = error;
  return error == 0;
}

}  // namespace PalderSoftware
