/*
 * Joins the root taken from VEXGARD_ROOT with fixed relative paths to give every machine-wide
 * location; each call reads the variable again.
 */
#include "common/platform/MachineRoot.h"

#include <unistd.h>

#include <cstdlib>

namespace PalderSoftware::MachineRoot {

// Trailing slashes are dropped: "/tmp/x/" gives "/tmp/x", and "/" or an unset variable gives "".
std::string Root() {
  const char* env = std::getenv("VEXGARD_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// Leading slashes are dropped, so "/var/x" and "var/x" resolve alike; with an empty root both give
// "/var/x".
std::string Resolve(const std::string& machinePath) {
  std::string relative = machinePath;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return Root() + "/" + relative;
}

std::string RegistryFile() { return Resolve("var/lib/vexgard/registry.db"); }
std::string PrivateFolder() { return Resolve("var/lib/vexgard/private"); }
std::string PrivateRegistryFile() { return Resolve("var/lib/vexgard/private/registry.db"); }
std::string SharedEngineStateRegistryFile() { return Resolve("var/lib/vexgard/engine-state/registry.db"); }
// The effective user is checked on each call.
std::string EngineStateRegistryFile() {
  return ::geteuid() == 0 ? Resolve("var/lib/vexgard/private/engine-state.db") : SharedEngineStateRegistryFile();
}
std::string RuntimeFolder() { return Resolve("run/vexgard"); }
std::string TrustStore() { return Resolve("etc/ssl/certs"); }
std::string UnitFolder() { return Resolve("etc/systemd/system"); }
std::string UpdateKeysFolder() { return Resolve("etc/vexgard/update-keys"); }

}  // namespace PalderSoftware::MachineRoot
