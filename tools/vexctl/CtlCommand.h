#pragma once
// vexctl: the updater service's control interface from the command line, for
// servers without a desktop. Returns the process exit status.
#include <iosfwd>
#include <string>
#include <vector>

int RunCtlCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
