/*
 * Creates a unique temporary folder, points VEXGARD_ROOT at it, and on destruction restores the
 * earlier value (or unsets the variable) and deletes the tree. WriteFile and ReadFile are
 * whole-file helpers for paths under such a root.
 */
#include "support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace VexgardTest {

TempRoot::TempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexgard-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
  // m_hadPrevious, not the string, records whether the variable existed, so the destructor knows
  // to restore it rather than unset it.
  if (const char* previous = std::getenv("VEXGARD_ROOT")) {
    m_hadPrevious = true;
    m_previous = previous;
  }
  ::setenv("VEXGARD_ROOT", m_path.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (m_hadPrevious) {
    ::setenv("VEXGARD_ROOT", m_previous.c_str(), 1);
  } else {
    ::unsetenv("VEXGARD_ROOT");
  }
  // Errors go into ec and are never thrown, so destruction does not throw and cleanup goes on as
  // far as it can.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links to folders are skipped so the permission change does not follow a link out of
    // the root.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The root itself is made writable too, so remove_all can delete its entries.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

std::string WriteFile(const std::string& path, const std::string& content) {
  // Any missing parent folders are created first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

// A missing file yields an empty string, since the failed stream supplies no characters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace VexgardTest
