#pragma once
// vexreg: reads and sets values of the machine registry for administrators
// and scripts. Returns the process exit status.
#include <iosfwd>
#include <string>
#include <vector>

int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
