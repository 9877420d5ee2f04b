#pragma once
// Runs one of the project's programs from the build's tools folder (or any
// executable by path) and collects its exit status and output.
#include <string>
#include <vector>

namespace VexgardTest {

struct ToolResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The path of a built tool: $VEXGARD_TEST_TOOLS/name.
std::string ToolPath(const std::string& name);
ToolResult RunTool(const std::string& executable, const std::vector<std::string>& args);
// The same, as another user (the caller must be root).
ToolResult RunToolAs(unsigned uid, unsigned gid, const std::string& executable, const std::vector<std::string>& args);

}  // namespace VexgardTest
