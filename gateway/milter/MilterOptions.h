#pragma once
// The mail gateway's options: from a small configuration file ("name =
// value" lines, '#' starts a comment) and from the command line ("--name
// value" or "--name=value"), the command line winning. Every option has a
// default; DefaultOptions() is that table.
#include <cstdint>
#include <string>
#include <vector>

namespace VexgardMilter {

enum class OnInfected { Reject, Quarantine, Discard, Accept };
enum class OnNotScannable { Reject, Accept };
enum class OnFailure { TempFail, Reject, Accept };

struct MilterOptions {
  std::string socket = "unix:/run/vexgard-milter/milter.sock";  // libmilter's notation
  std::string plugin;         // Vexscan.so; empty: <machine root>/opt/vexgard/Vexscan.so
  std::string config;         // the configuration file read, if any
  std::string tempFolder;     // where messages are written while scanned; empty: TMPDIR or /tmp
  OnInfected infected = OnInfected::Reject;
  OnNotScannable notScannable = OnNotScannable::Reject;
  OnFailure failure = OnFailure::TempFail;
  std::uint64_t maxMessageBytes = 50ull << 20;
  int progressSeconds = 10;   // how often a long scan tells Postfix it is still working
  int versionCheckSeconds = 15;  // how often a new scanner object looks for newly published data
  int logLevel = 1;           // the plug-in's log lines at this level and above reach the log
};

// Reads argv (argv[0] is the program). A "--config FILE" is read first, then
// the other options override it. False with a one-line error in `error`.
bool ParseMilterOptions(const std::vector<std::string>& args, MilterOptions& options, std::string& error);

// The usage text.
const char* MilterUsage();

}  // namespace VexgardMilter
