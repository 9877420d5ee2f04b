#pragma once
// A private copy of a file beside it, to be worked on and then put in the
// file's place in one rename, all through descriptors: the file's folder is
// opened once, nothing is followed through a link, only a regular file is
// copied, and a folder in which other users could replace entries (not ours
// or root's, or writable by others, and not sticky) is refused.
#include <string>

#include "common/base/ClassNoCopy.h"

namespace PalderSoftware {

enum class SideCopyError { kNone, kBadName, kUnsafeFolder, kNotARegularFile, kCannotCopy };

class CSideCopy : private CClassNoCopy {
 public:
  CSideCopy() = default;
  ~CSideCopy();  // removes the copy unless it replaced the original

  // Copies path (UTF-8) to a new file "name_N.ext" beside it, mode 0600.
  SideCopyError Make(const std::string& path);
  // The copy's path, for whoever works on it by name.
  const std::string& CopyPath() const { return m_copyPath; }
  // Gives the copy the original's owner and mode and renames it over the
  // original, provided the original's name still names the file copied.
  bool ReplaceOriginal();

 private:
  void Close();
  int m_folder = -1;
  int m_original = -1;
  std::string m_name;
  std::string m_copyName;
  std::string m_copyPath;
  bool m_replaced = false;
};

}  // namespace PalderSoftware
