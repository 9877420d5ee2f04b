#pragma once
// The version of a program of the product, compiled in: product and file
// version "%u.%u.%u.%u" from the build's version (common/base/Version.h), and one
// string value, selected by block ("040904b0") and value name, from the
// program's fixed table (FileDescription, InternalName, OriginalFilename,
// ProductName, FileVersion, ProductVersion). Names compare without regard to
// case; a program, block or value that is not there gives an empty value.
#include <string>

namespace PalderSoftware {

class CVersionInfo {
 public:
  // module: the program's name ("Vexconf", "Vexfetch"), or a path ending in
  // it; empty means the running program.
  explicit CVersionInfo(const std::string& module = {}, const std::string& block = {},
                        const std::string& valueName = {});

  const std::string& ProductVersion() const { return m_productVersion; }
  const std::string& FileVersion() const { return m_fileVersion; }
  const std::string& Value() const { return m_value; }

 private:
  std::string m_productVersion;
  std::string m_fileVersion;
  std::string m_value;
};

}  // namespace PalderSoftware
