/*
 * Makes a private copy of a file in the file's own folder and can later rename that copy over the
 * original. Make opens the folder once as a descriptor and refuses it if other users could swap
 * its entries. It then opens the original through that descriptor, creates an exclusively named
 * copy next to it and copies the bytes. ReplaceOriginal must follow a successful Make: it checks
 * that the name still refers to the copied inode, then gives the copy the original's owner and
 * mode and renames it. Close, which the destructor also runs, deletes a copy that never replaced
 * the original and closes both descriptors.
 */
#include "common/files/SideCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/ExceptionBase.h"
#include "common/files/CreateUnique.h"
#include "common/files/PathNames.h"
#include "common/platform/SafeOpen.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {
namespace {

// Bounds the retries when a name from CreateUnique is taken before openat can create it; after 8
// collisions Make gives kCannotCopy.
constexpr int kNameAttempts = 8;

// Only we (or root) can replace what is in the folder.
bool FolderIsSafe(const struct stat& folder) {
  // A sticky folder passes whatever its owner and mode, because there an entry can be renamed or
  // removed only by its owner, the folder's owner or root.
  if (folder.st_mode & S_ISVTX) return true;
  bool ours = folder.st_uid == ::geteuid() || folder.st_uid == 0;
  return ours && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads until end of file, retrying on EINTR, and loops over short writes; a write of 0 bytes
// counts as failure so the loop cannot spin forever.
bool CopyBytes(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

}  // namespace

CSideCopy::~CSideCopy() { Close(); }

void CSideCopy::Close() {
  // The copy is deleted only while it still exists under its own name; after a successful rename
  // that name is gone and the result must stay.
  if (m_folder >= 0 && !m_copyName.empty() && !m_replaced) ::unlinkat(m_folder, m_copyName.c_str(), 0);
  if (m_original >= 0) ::close(m_original);
  if (m_folder >= 0) ::close(m_folder);
  m_folder = m_original = -1;
  m_copyName.clear();
  m_copyPath.clear();
}

SideCopyError CSideCopy::Make(const std::string& path) {
  Close();
  m_replaced = false;
  size_t split = path.find_last_of('/');
  // "/a" splits at 0 into folder "/" and name "a"; "x.txt" has no slash and gives folder ".";
  // "d/x" gives folder "d".
  std::string folder = split == std::string::npos ? "." : split == 0 ? "/" : path.substr(0, split);
  m_name = split == std::string::npos ? path : path.substr(split + 1);
  if (m_name.empty() || m_name == "." || m_name == "..") return SideCopyError::kBadName;

  m_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (m_folder < 0 || ::fstat(m_folder, &st) != 0) return SideCopyError::kCannotCopy;
  if (!FolderIsSafe(st)) return SideCopyError::kUnsafeFolder;
  m_original = OpenRegularFileAt(m_folder, m_name, O_RDONLY);
  // Errors from OpenRegularFileAt are mapped as follows: EINVAL or ELOOP become kNotARegularFile,
  // and any other error becomes kCannotCopy.
  if (m_original < 0) return errno == EINVAL || errno == ELOOP ? SideCopyError::kNotARegularFile : SideCopyError::kCannotCopy;

  std::wstring wideFolder, wideName;
  if (!TryUtf8ToWide(folder, wideFolder) || !TryUtf8ToWide(m_name, wideName)) return SideCopyError::kBadName;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate;
    try {
      // Only the file name part is kept, and the file is created relative to m_folder, so the
      // folder path text is never resolved again.
      candidate = WideToUtf8(FileNamePart(CreateUnique(wideFolder, wideName.c_str())));
    } catch (const ExceptionBase&) {
      return SideCopyError::kCannotCopy;
    }
    // O_EXCL with O_NOFOLLOW never writes through an entry or link that appeared under this name;
    // mode 0600 keeps the copy private until ReplaceOriginal sets the real mode.
    int copy = ::openat(m_folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0) {
      if (errno == EEXIST) continue;  // taken meanwhile: another name
      return SideCopyError::kCannotCopy;
    }
    m_copyName = candidate;
    // Folder "/" would give "//name", so it is replaced by "" to produce "/name".
    m_copyPath = (folder == "/" ? "" : folder) + "/" + candidate;
    bool copied = CopyBytes(m_original, copy);
    // A failing close can report a delayed write error, so it also fails the copy.
    if (::close(copy) != 0) copied = false;
    return copied ? SideCopyError::kNone : SideCopyError::kCannotCopy;
  }
  return SideCopyError::kCannotCopy;
}

bool CSideCopy::ReplaceOriginal() {
  if (m_folder < 0 || m_copyName.empty()) return false;
  struct stat was, now, copied;
  // The original's device and inode come from the descriptor opened in Make, not from a fresh
  // lookup of the name.
  if (::fstat(m_original, &was) != 0) return false;
  // The name must still be the file we copied: nothing swapped in meanwhile.
  if (::fstatat(m_folder, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != was.st_dev ||
      now.st_ino != was.st_ino)
    return false;
  int copy = OpenRegularFileAt(m_folder, m_copyName, O_RDONLY);
  if (copy < 0) return false;
  // The chown is called only when the owner or group differs, so an unprivileged caller whose copy
  // already matches does not fail on it; the mask keeps the permission and special bits.
  bool ok = ::fstat(copy, &copied) == 0 &&
            ((copied.st_uid == was.st_uid && copied.st_gid == was.st_gid) || ::fchown(copy, was.st_uid, was.st_gid) == 0) &&
            ::fchmod(copy, was.st_mode & 07777) == 0;
  ::close(copy);
  // The rename stays inside the one folder descriptor, so the original's name switches to the copy
  // in a single step.
  if (!ok || ::renameat(m_folder, m_copyName.c_str(), m_folder, m_name.c_str()) != 0) return false;
  m_replaced = true;
  return true;
}

}  // namespace PalderSoftware
