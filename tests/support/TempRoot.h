#pragma once
// A throw-away machine root for one test: a fresh temporary folder that
// VEXGARD_ROOT points at while the object lives, removed afterwards.
#include <string>

namespace VexgardTest {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return m_path; }
  // A path below the root.
  std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// Writes a file, creating its folders; returns the path.
std::string WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace VexgardTest
