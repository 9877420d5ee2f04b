/*
 * Sets the program locale, then exits with RunCtlCommand's status for the arguments.
 */
#include <iostream>

#include "common/platform/ProgramLocale.h"
#include "tools/vexctl/CtlCommand.h"

int main(int argc, char** argv) {
  PalderSoftware::InitProgramLocale();
  return RunCtlCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
