#pragma once
// Opening a file in a folder that someone else may write: never through a
// link, never blocking on a FIFO or device, and only when it is a regular
// file. The descriptor returned is blocking again and closed on exec.
#include <string>

namespace PalderSoftware {

// open(2) with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC added; -1 with errno set
// when the open fails or what was opened is not a regular file (EINVAL, or
// ELOOP for a link). mode is used when flags hold O_CREAT.
int OpenRegularFile(const std::string& path, int flags, unsigned mode = 0600);
// The same relative to an open folder.
int OpenRegularFileAt(int folder, const std::string& name, int flags, unsigned mode = 0600);

// Makes a folder that only this process's user may use (0700), with any
// missing parents (0755), and checks an existing one: not a link, owned by
// this user; its mode is set to 0700. False with errno set otherwise.
bool EnsurePrivateFolder(const std::string& path);

// Gives an open file or folder to root and group (root's group when group is
// negative) with mode. A process that is not root cannot give files away: it
// only sets the mode, and only of a file of its own. False with errno set.
bool SetOwnerAndMode(int fd, long group, unsigned mode);

}  // namespace PalderSoftware
