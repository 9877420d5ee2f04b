/*
 * Sets the program locale, then runs the registry command on the arguments after the program name.
 */
#include <iostream>

#include "common/platform/ProgramLocale.h"
#include "tools/vexreg/RegCommand.h"

int main(int argc, char** argv) {
  PalderSoftware::InitProgramLocale();
  return RunRegCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
