#pragma once
// A program started by a test, with its own environment additions, its
// standard output and error going to a file; stopped with a signal and
// reaped on destruction.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace VexgardTest {

class ChildProcess {
 public:
  ChildProcess(const std::string& executable, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  void Signal(int signal) const;
  // Exit status, or 128 + signal; -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool Running();
  // Standard output and error so far.
  std::string Output() const;

 private:
  pid_t m_pid = -1;
  std::string m_outputPath;
  int m_status = -1;
};

// Polls the condition every 20 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace VexgardTest
