/*
 * Parses a vexctl command line, binds an RPC client to the updater service and runs one command
 * against it, writing answers to out and complaints to err. RunCtlCommand strips an optional
 * leading --timeout, answers help requests, then binds and either hands off to Status, Version,
 * Ides, Log or Settings or sends an update or cancel request itself. Each query goes through
 * Check, which turns an unanswered call into a CServiceCallFailed that carries the client's last
 * error text. Usage mistakes surface as CUsageError and exit status 2, service failures as status
 * 1, and success as 0.
 */
#include "tools/vexctl/CtlCommand.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>

#include "common/base/ExceptionBase.h"
#include "common/text/StringConversion.h"
#include "common/text/StringFormat.h"
#include "rpc/RPCException.h"
#include "rpc/VexfetchRpc.h"
#include "common/text/TrimText.h"
#include "common/base/UsageError.h"

using namespace PalderSoftware;
using namespace PalderSoftware::RPCClient;

namespace {

// Widened and passed to Bind. The service has to listen under this same name.
const char* const kEndpoint = "VexgardUpdater_RPC64";
// The password the service takes as "keep the stored one".
const wchar_t* const kKeepPassword = L"<zpmossyr>";

// Goes to out with status 0 when help is asked for, and to err with status 2 when no command is
// given.
const char* const kUsage =
    "Usage: vexctl [--timeout SECONDS] COMMAND\n"
    "Talks to the Vexgard updater service (Vexfetch) on this machine. A call that the service\n"
    "has not answered within SECONDS (default 10) fails.\n"
    "\n"
    "  status                 last and next update (local time), whether one runs, status text\n"
    "  version                engine version, virus data version, threats detected, release date\n"
    "  ides                   the virus data files of the engine\n"
    "  log                    the service's last ten messages\n"
    "  update                 ask for an update check now\n"
    "  cancel                 ask the running update check to stop\n"
    "  settings               print the settings\n"
    "  settings [--interval SECONDS] [--proxy HOST:PORT] [--user NAME] [--password TEXT]\n"
    "           [--live-protection on|off] [--dns ADDRESS]\n"
    "                         change the settings given and keep the others; the stored proxy\n"
    "                         password stays unless --password is given. --proxy '' means a\n"
    "                         direct connection, --dns '' removes the DNS override. The service\n"
    "                         keeps the interval between 600 and 3600 seconds.\n"
    "\n"
    "The service listens on run/vexgard/VexgardUpdater_RPC64 under the machine root (VEXGARD_ROOT,\n"
    "or /). Only root and members of the group 'vexgard' may use it.\n";


std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

// Turns Unix seconds into local time with its zone. Zero means no time at all and returns the
// caller's never text, so each caller decides how a missing time reads: "never", "unknown" or an
// empty field. localtime_r is used because it does not share a static buffer.
std::string LocalTime(std::int64_t seconds, const char* never) {
  if (seconds == 0) return never;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

// Messages end the way the service's texts do; the terminal wants one line.
std::string Trimmed(const std::string& text) { return TrimRight(text, "\r\n "); }

// Caught as ExceptionBase in RunCtlCommand, which prints the trimmed message and exits with status
// 1.
class CServiceCallFailed : public ExceptionBase {
 public:
  explicit CServiceCallFailed(std::string message) : ExceptionBase(1, std::move(message)) {}
};

// Every RPC query reports success as a bool. False throws here, so the printing code after each
// Check only runs on an answered call.
void Check(bool answered, CVexfetchRpc& rpc) {
  if (!answered) throw CServiceCallFailed(Narrow(rpc.GetLastErrorText()));
}

int Status(CVexfetchRpc& rpc, std::ostream& out) {
  std::int64_t last = 0, next = 0;
  bool running = false;
  std::wstring status;
  Check(rpc.GetUpdaterStatus(last, next, running, status), rpc);
  // A next time of 0 is printed as "at the next poll" rather than going through LocalTime, whose
  // zero text here is empty.
  out << "Last update:    " << LocalTime(last, "never") << "\n"
      << "Next update:    " << (next == 0 ? std::string("at the next poll") : LocalTime(next, "")) << "\n"
      << "Update running: " << (running ? "yes" : "no") << "\n"
      << "Status:         " << Narrow(status) << "\n";
  return 0;
}

int Version(CVexfetchRpc& rpc, std::ostream& out) {
  std::wstring engine, data;
  std::int32_t threats = 0;
  std::int64_t released = 0;
  Check(rpc.GetSophosVersionInfo(engine, data, threats, released), rpc);
  out << "Engine version:   " << Narrow(engine) << "\n"
      << "Data version:     " << Narrow(data) << "\n"
      << "Threats detected: " << threats << "\n"
      << "Release date:     " << LocalTime(released, "unknown") << "\n";
  return 0;
}

int Ides(CVexfetchRpc& rpc, std::ostream& out) {
  TRPCClientArray<SophosIDEDetails> ides;
  Check(rpc.GetSophosIDEDetails(ides), rpc);
  // An empty list gets a line of its own, so the command never prints nothing.
  if (ides.Count() == 0) out << "No virus data files.\n";
  for (std::uint64_t i = 0; i < ides.Count(); ++i) {
    const auto& ide = ides[i];
    // Columns are separated by two spaces. A file with a release time of 0 shows "no date".
    out << Narrow(ide.name) << "  " << Narrow(ide.type) << "  " << LocalTime(ide.releaseDate, "no date") << "  "
        << Narrow(ide.state) << "\n";
  }
  return 0;
}

int Log(CVexfetchRpc& rpc, std::ostream& out) {
  TRPCClientArray<SophosLogEntry> entries;
  Check(rpc.GetUpdaterLogEntries(entries), rpc);
  for (std::uint64_t i = 0; i < entries.Count(); ++i)
    out << LocalTime(entries[i].time, "") << "  " << Trimmed(Narrow(entries[i].message)) << "\n";
  return 0;
}

// Accepts only a whole decimal number in 0..max. strtoll stops at the first non-digit, so *end
// must be the terminator; errno catches overflow. Empty text is rejected on its own, because
// strtoll returns 0 for it. For example, "12s" fails on *end and "-5" fails on value < 0.
std::int64_t ParseNumber(const std::string& text, const char* what, std::int64_t max) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || value < 0 || value > max)
    throw CUsageError(FormatString("%s must be a number from 0 to %lld: %s", what, static_cast<long long>(max),
                                  text.c_str()));
  return value;
}

int Settings(CVexfetchRpc& rpc, const std::vector<std::string>& args, std::ostream& out) {
  std::int64_t interval = 0;
  std::wstring server, user, dns;
  std::uint16_t port = 0;
  bool live = true;
  // The current settings are read first. They are printed when no options are given; otherwise
  // they are the base that each option overrides, so settings the user does not mention are sent
  // back unchanged.
  Check(rpc.GetUpdaterSettings(interval, server, port, user, live, dns), rpc);
  if (args.size() == 1) {
    out << "Update interval: " << interval << " seconds\n"
        << "Proxy:           " << (server.empty() ? std::string("none (direct connection)")
                                                  : Narrow(server) + ":" + std::to_string(port))
        << "\n"
        << "Proxy user:      " << (user.empty() ? std::string("none") : Narrow(user)) << "\n"
        << "Live protection: " << (live ? "on" : "off") << "\n"
        << "DNS override:    " << (dns.empty() ? std::string("none") : Narrow(dns)) << "\n";
    return 0;
  }
  // Starting from the keep sentinel means the stored proxy password survives unless --password is
  // given.
  std::wstring password = kKeepPassword;
  // Options come in option/value pairs, hence the step of two. An option with no value after it is
  // a usage error, and a repeated option overwrites the earlier one.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) throw CUsageError(option + " needs a value");
    const std::string& value = args[i + 1];
    if (option == "--interval") {
      // Only the 32-bit upper bound is checked here.
      interval = ParseNumber(value, "--interval", 0xFFFFFFFFLL);
    } else if (option == "--proxy") {
      if (value.empty()) {
        server.clear();
        port = 0;
      } else {
        // Splitting at the last colon leaves any earlier colons in the host. "proxy:8080" gives
        // host "proxy" and port 8080, while ":8080" is rejected because the host would be empty.
        auto colon = value.rfind(':');
        if (colon == std::string::npos || colon == 0) throw CUsageError("--proxy takes HOST:PORT: " + value);
        server = Utf8ToWide(value.substr(0, colon));
        // Capping at 65535 keeps the cast to uint16 from wrapping. An empty port, as in "host:",
        // fails inside ParseNumber.
        port = static_cast<std::uint16_t>(ParseNumber(value.substr(colon + 1), "the proxy port", 65535));
      }
    } else if (option == "--user") {
      user = Utf8ToWide(value);
    } else if (option == "--password") {
      password = Utf8ToWide(value);
    } else if (option == "--live-protection") {
      if (value != "on" && value != "off") throw CUsageError("--live-protection takes on or off: " + value);
      live = value == "on";
    } else if (option == "--dns") {
      dns = Utf8ToWide(value);
    } else {
      throw CUsageError("unknown option: " + option);
    }
  }
  // All the settings are sent together, unchanged ones included.
  Check(rpc.SetUpdaterSettings(interval, server, port, user, password, live, dns), rpc);
  out << "Settings saved.\n";
  return 0;
}

}  // namespace

int RunCtlCommand(const std::vector<std::string>& commandLine, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = commandLine;
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
  // --timeout is honoured only as the very first argument and is capped at an hour. It is parsed
  // outside the main try block, so its usage error is reported here in the same form.
  if (args.size() >= 2 && args[0] == "--timeout") {
    try {
      timeout = std::chrono::seconds(ParseNumber(args[1], "--timeout", 3600));
    } catch (const CUsageError& e) {
      err << "vexctl: " << e.Message() << "\nTry 'vexctl --help'.\n";
      return 2;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args[0];
  // Help is answered before binding, so it works even when the service is not running.
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return 0;
  }
  try {
    CVexfetchRpc rpc;
    // The timeout is set before Bind, so the bind is bounded as well as later calls. A failed Bind
    // takes the service-failure path with status 1.
    rpc.SetCallTimeout(timeout);
    if (!rpc.Bind(Utf8ToWide(kEndpoint))) throw CServiceCallFailed(Narrow(rpc.GetLastErrorText()));
    // Query commands take no extra arguments. Anything extra falls through to the unknown-command
    // error.
    if (command == "status" && args.size() == 1) return Status(rpc, out);
    if (command == "version" && args.size() == 1) return Version(rpc, out);
    if (command == "ides" && args.size() == 1) return Ides(rpc, out);
    if (command == "log" && args.size() == 1) return Log(rpc, out);
    if (command == "update" && args.size() == 1) {
      rpc.StartUpdate();
      out << "Update requested.\n";
      return 0;
    }
    if (command == "cancel" && args.size() == 1) {
      rpc.CancelUpdate();
      out << "Cancel requested.\n";
      return 0;
    }
    // Settings gets the whole argument list because it parses its own options.
    if (command == "settings") return Settings(rpc, args, out);
    throw CUsageError("unknown command or extra arguments: " + command);
  } catch (const CUsageError& e) {
    err << "vexctl: " << e.Message() << "\nTry 'vexctl --help'.\n";
    return 2;
  } catch (const ExceptionBase& e) {
    // Service texts are trimmed because they may end in a line break.
    err << "vexctl: " << Trimmed(e.Message()) << "\n";
    return 1;
  }
}
