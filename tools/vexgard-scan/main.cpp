// vexgard-scan: a host of the scanner plug-in for operators and tests. It
// loads Vexscan.so by path the way a gateway does, creates scanner objects,
// initialises them and scans files and folders over several threads.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/include/vexscan/ScannerInterface.h"

namespace {

constexpr const char* kUsage =
    "usage: vexgard-scan [--plugin PATH] [--threads N] [--objects N] [--clean] [--ex] [--sandbox]\n"
    "                    [--log-level L] [--repeat SECONDS] PATH...\n"
    "Scans files and folders (recursively) through the scanner plug-in. Exit status 0 when\n"
    "everything was clean, 1 when anything was found, 2 on errors.\n";

// Filled in by ParseOptions. There, objects goes from 0 to the thread count, and --sandbox also
// sets extended, because sandbox reports need the extended interface.
struct Options {
  std::string plugin = VEXSCAN_DEFAULT_PLUGIN;
  int threads = 1;
  int objects = 0;  // none given: one per thread
  bool clean = false;
  bool extended = false;
  bool sandbox = false;
  int logLevel = 1;
  int repeatSeconds = 0;
  std::vector<std::string> paths;
};

// Set by the first SIGINT or SIGTERM. Workers test it before claiming each file, and main tests it
// between repeat rounds.
std::atomic<bool> g_stop{false};
// Serialises result lines on stdout and logger lines on stderr, so lines from different threads do
// not mix.
std::mutex g_outputLock;

// Written by the stop signal's handler; the watchdog reads it.
int g_stopPipe[2] = {-1, -1};

// Limits itself to an atomic exchange, write and _exit. The first signal marks the stop and wakes
// the watchdog through the pipe. A second one ends the process at once with status 128 + 15 = 143.
void OnStopSignal(int) {
  bool again = g_stop.exchange(true);
  if (again) _exit(128 + SIGTERM);  // asked twice: end now
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(g_stopPipe[1], &byte, 1);
}

// A stop ends the scans between files. A scan that does not return (a file
// that blocks, an engine stuck waiting) must not keep the process alive: two
// seconds after the stop it ends anyway.
void StartStopWatchdog() {
  // If the pipe cannot be made, no watchdog runs, and the handler's write to -1 just fails.
  if (pipe2(g_stopPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte;
    // Waits for the handler's byte, retrying reads that the signal itself interrupted. After the
    // grace period, stdout is flushed so printed results are kept, and _exit skips destructors and
    // Release.
    while (read(g_stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fputs("vexgard-scan: stopped while a scan had not returned\n", stderr);
    std::fflush(stdout);
    _exit(128 + SIGTERM);
  }).detach();
}

// A name or text in one output line: control characters and backslashes
// written as "\xNN", so that no file name can end the line or forge another.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // A tab (0x09) becomes \x09 and a backslash becomes \x5c. Escaping the backslash too keeps a
    // literal "\x09" in a name distinct from an escaped byte. Bytes from 0x80 up pass through, so
    // UTF-8 names stay readable.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class CStderrLogger : public Vexscan::IScannerLogger {
 public:
  // One instance is shared by every scanner object. Messages below the chosen level are dropped
  // before any formatting.
  explicit CStderrLogger(int level) : m_level(level) {}
  std::uint32_t GetVersion() override { return Vexscan::kLoggerVersion; }
  void Log(std::int32_t level, const char* format, ...) override {
    if (level < m_level) return;
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::fprintf(stderr, "vexscan[%d]: %s\n", level, text);
  }

 private:
  int m_level;
};

// Rejects empty text, trailing characters and values outside 0..1000000, so the cast to int cannot
// overflow.
bool ParseNumber(const char* text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!text[0] || *end || value < 0 || value > 1000000) return false;
  out = static_cast<int>(value);
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value only when one exists. A missing or invalid value, or one below least,
    // fails the whole parse: --threads 0 fails because least is 1, while --log-level 0 is allowed.
    auto number = [&](int& out, int least) {
      return i + 1 < argc && ParseNumber(argv[++i], out) && out >= least;
    };
    // --plugin as the last argument does not match here and falls to the dash rule below, which
    // rejects it.
    if (arg == "--plugin" && i + 1 < argc) {
      options.plugin = argv[++i];
    } else if (arg == "--threads") {
      if (!number(options.threads, 1)) return false;
    } else if (arg == "--objects") {
      if (!number(options.objects, 1)) return false;
    } else if (arg == "--log-level") {
      if (!number(options.logLevel, 0)) return false;
    } else if (arg == "--repeat") {
      if (!number(options.repeatSeconds, 1)) return false;
    } else if (arg == "--clean") {
      options.clean = true;
    } else if (arg == "--ex") {
      options.extended = true;
    } else if (arg == "--sandbox") {
      options.sandbox = options.extended = true;
    } else if (arg == "--" ) {
      // Everything after -- is a path, even names that start with a dash.
      for (++i; i < argc; ++i) options.paths.push_back(argv[i]);
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      options.paths.push_back(arg);
    }
  }
  // Each thread its own object unless told otherwise: threads that share
  // objects wait for each other.
  if (options.objects == 0) options.objects = options.threads;
  // A command line with no path at all counts as a usage error.
  return !options.paths.empty();
}

// Meanings of ScanFile's codes. Negative codes and anything above 4 print as "not scanned".
const char* ScanMeaning(int code) {
  switch (code) {
    case 0: return "no virus found";
    case 1: return "virus found";
    case 2: return "file is encrypted";
    case 3: return "file is corrupt";
    case 4: return "no virus found, virus data is old";
    default: return "not scanned";
  }
}

const char* CleanMeaning(int code) {
  switch (code) {
    case 0: return "disinfected and replaced";
    case 1: return "unchanged";
    default: return "failure";
  }
}

// Folders expand recursively to their regular files, skipping entries the process may not read.
// Any other path, existing or not, is passed on as given, so the scanner reports on it. An
// iteration error stops that folder but keeps the files already found.
std::vector<std::string> ListFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               path, std::filesystem::directory_options::skip_permission_denied, error);
           !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) files.push_back(it->path().string());
      }
    } else {
      files.push_back(path);
    }
  }
  return files;
}

// One scanner object and the busy flag this host keeps for it.
struct Slot {
  Vexscan::IScanner* scanner = nullptr;
  Vexscan::IScannerEx* extended = nullptr;
  std::mutex inUse;
};

// The worst outcome so far: 0 clean, 1 found, 2 errors.
std::atomic<int> g_outcome{0};

// Raises g_outcome to outcome only if outcome is worse. compare_exchange_weak reloads seen on
// failure, so concurrent workers can never lower the value: recording 1 after 2 leaves 2.
void Record(int outcome) {
  int seen = g_outcome.load();
  while (outcome > seen && !g_outcome.compare_exchange_weak(seen, outcome)) {
  }
}

void ScanOne(const Options& options, Slot& slot, const std::string& file) {
  Vexscan::CScannerString virus;
  Vexscan::CScannerString message;
  int code;
  if (options.clean) {
    code = slot.scanner->ScanAndCleanFile(file.c_str(), &message);
    // When cleaning, code 0 means something was disinfected, so it counts as found; when scanning,
    // only code 1 does. Negative codes are errors. A scan returning 2 (encrypted) or 3 (corrupt)
    // therefore counts as clean for the exit status.
    Record(code < 0 ? 2 : code == 0 ? 1 : 0);
  } else {
    code = slot.scanner->ScanFile(file.c_str(), &virus, &message);
    Record(code < 0 ? 2 : code == 1 ? 1 : 0);
  }
  std::string line = Escaped(file) + ": " + std::to_string(code) + " (" + (options.clean ? CleanMeaning(code) : ScanMeaning(code)) + ")";
  if (virus.Get() && *virus.Get()) line += "; virus " + Escaped(virus.Get());
  if (message.Get() && *message.Get()) line += "; message " + Escaped(message.Get());
  if (options.sandbox && slot.extended) {
    std::uint8_t report[4096];
    std::uint32_t length = 0;
    // A sandbox report is added only when the call returns 0 and fills more than one byte. The
    // buffer is then read up to its first zero byte.
    if (slot.extended->SandboxRequest(1, 0, 0, report, sizeof report, &length) == 0 && length > 1) {
      line += "; sandbox " + Escaped(reinterpret_cast<char*>(report));
    }
  }
  // The line is built before the lock is taken, so the lock covers only the write and flush.
  std::lock_guard<std::mutex> guard(g_outputLock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void ScanAll(const Options& options, std::vector<Slot>& slots, const std::vector<std::string>& files) {
  // A shared cursor: each worker claims the next index with next++, so each file is scanned by
  // exactly one thread. Once g_stop is set, workers stop claiming, but a scan already running
  // finishes.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < options.threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = next++; i < files.size() && !g_stop; i = next++) {
        // Objects are spread over the threads; a thread takes the next free one.
        for (size_t k = static_cast<size_t>(t);; ++k) {
          Slot& slot = slots[k % slots.size()];
          std::unique_lock<std::mutex> busy(slot.inUse, std::try_to_lock);
          if (!busy) {
            if ((k + 1) % slots.size() == static_cast<size_t>(t) % slots.size()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
          }
          ScanOne(options, slot, files[i]);
          break;
        }
      }
    });
  }
  // Joining here keeps slots, files and next alive for as long as any worker uses them.
  for (auto& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // RTLD_NOW resolves every symbol at load, so a plug-in with missing symbols fails here rather
  // than during a scan.
  void* library = dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "vexgard-scan: cannot load %s: %s\n", options.plugin.c_str(), dlerror());
    return 2;
  }
  auto create = reinterpret_cast<CreateScannerInterfaceFn>(
      dlsym(library, options.extended ? "CreateScannerExInterface" : "CreateScannerInterface"));
  if (!create) {
    std::fprintf(stderr, "vexgard-scan: %s has no scanner factory\n", options.plugin.c_str());
    return 2;
  }
  // The watchdog starts before the handlers are installed, so the first signal finds a pipe to
  // write to.
  StartStopWatchdog();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  CStderrLogger logger(options.logLevel);
  std::vector<Slot> slots(static_cast<size_t>(options.objects));
  int status = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    slot.scanner = create(static_cast<std::int32_t>(options.extended ? Vexscan::kScannerExInterfaceVersion
                                                                     : Vexscan::kScannerInterfaceVersion));
    if (!slot.scanner) {
      std::fprintf(stderr, "vexgard-scan: the plug-in created no scanner object\n");
      status = 2;
      break;
    }
    // Null when the plug-in's object lacks the extended interface, which turns sandbox reporting
    // off for that slot.
    slot.extended = dynamic_cast<Vexscan::IScannerEx*>(slot.scanner);
    slot.scanner->SetLogger(&logger);
    // The sandbox call comes before Initialise and passes no buffer.
    if (options.sandbox && slot.extended) slot.extended->SandboxRequest(0, 0, 0, nullptr, 0, nullptr);
    Vexscan::ScannerHostConfig config;
    Vexscan::ScannerInfo info;
    Vexscan::CScannerString error;
    int initialised = slot.scanner->Initialise(&config, &info, &error);
    std::printf("Initialise: %d%s%s\n", initialised, error.Get() ? " " : "", error.c_str());
    // Product details come only from the first object; the Initialise line is printed for every
    // object.
    if (i == 0) {
      std::printf("Product: %s\nVendor: %s\nWeb address: %s\nInstall path: %s\nEngine version: %s\n"
                  "Virus data version: %s\n",
                  info.productName.c_str(), info.vendorName.c_str(), info.vendorWebAddress.c_str(),
                  info.installPath.c_str(), info.engineVersion.c_str(), info.virusDataVersion.c_str());
    }
    std::fflush(stdout);
    // A failed Initialise stops any scanning, but the loop still creates the remaining objects,
    // and all of them are released below.
    if (initialised != 0) status = 2;
  }

  if (status == 0) {
    for (;;) {
      // Files are listed afresh each round, so a repeat sees files added or removed since the last
      // one. The wait runs in 100 ms steps (--repeat 5 is 50 steps), so a stop is noticed within
      // about 100 ms.
      ScanAll(options, slots, ListFiles(options.paths));
      if (options.repeatSeconds == 0 || g_stop) break;
      for (int waited = 0; waited < options.repeatSeconds * 10 && !g_stop; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (g_stop) break;
    }
    // g_outcome is never reset, so the exit status is the worst outcome across all rounds.
    status = g_outcome.load();
  }
  // Slots left null by a failed creation are skipped.
  for (Slot& slot : slots) {
    if (slot.scanner) slot.scanner->Release();
  }
  return status;
}
