/*
 * Fills a CVersionInfo from the compiled-in build version and a fixed table keyed by program and
 * value name. The two versions are set in every case; the string value is looked up only for the
 * one block, and stays empty when nothing matches.
 */
#include "common/base/VersionInfo.h"

#include <strings.h>

#include <cerrno>

#include "common/text/StringFormat.h"
#include "common/base/Version.h"

namespace PalderSoftware {
namespace {

// Compared without regard to case, so "040904B0" is accepted too.
constexpr const char* kStringBlock = "040904b0";

struct StringValue {
  const char* program;
  const char* name;
  const char* value;
};

// One row per program and value name; the lookup stops at the first match.
constexpr StringValue kStringValues[] = {
    {"Vexconf", "FileDescription", "Vexgard Configuration Tool"},
    {"Vexconf", "InternalName", "Vexconf"},
    {"Vexconf", "OriginalFilename", "Vexconf"},
    {"Vexconf", "ProductName", "Vexgard"},
    {"Vexconf", "FileVersion", VEXGARD_VERSION_TEXT},
    {"Vexconf", "ProductVersion", VEXGARD_VERSION_TEXT},
    {"Vexfetch", "FileDescription", "Vexgard Updater"},
    {"Vexfetch", "InternalName", "Vexfetch"},
    {"Vexfetch", "OriginalFilename", "Vexfetch"},
    {"Vexfetch", "ProductName", "Vexgard"},
    {"Vexfetch", "FileVersion", VEXGARD_VERSION_TEXT},
    {"Vexfetch", "ProductVersion", VEXGARD_VERSION_TEXT},
};

}  // namespace

CVersionInfo::CVersionInfo(const std::string& module, const std::string& block, const std::string& valueName) {
  // The whole product is built with one version, so product and file version
  // are the same four parts.
  m_productVersion = FormatString("%u.%u.%u.%u", VEXGARD_VERSION_MAJOR, VEXGARD_VERSION_MINOR,
                                  VEXGARD_VERSION_PATCH, VEXGARD_VERSION_BUILD);
  m_fileVersion = m_productVersion;
  // An empty or different block, or an empty value name, returns with both versions set and the
  // value empty.
  if (block.empty() || valueName.empty() || ::strcasecmp(block.c_str(), kStringBlock) != 0) return;
  const std::string program =
      module.empty() ? std::string(program_invocation_short_name) : module.substr(module.find_last_of("/\\") + 1);
  for (const StringValue& entry : kStringValues) {
    if (::strcasecmp(entry.program, program.c_str()) == 0 && ::strcasecmp(entry.name, valueName.c_str()) == 0) {
      m_value = entry.value;
      return;
    }
  }
}

}  // namespace PalderSoftware
