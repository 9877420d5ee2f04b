/*
 * Prepares an installed product and a served update repository by running the project's packaging
 * scripts from the tools folder. InstallProductForUpdates copies an initial package into the
 * install folder and writes the install path, update URL and last-update time into the product
 * key. UpdateRepository builds one data file when constructed; Publish then builds engine and IDE
 * zips under the root's build folder, reusing any already there, and hands them to the repository
 * script, which writes into the server's document root using the server's base URL.
 */
#include "support/UpdateRepository.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/text/StringConversion.h"
#include "support/RunTool.h"

namespace VexgardTest {
namespace {

namespace fs = std::filesystem;
namespace PK = PalderSoftware::ProductKey;

// Scripts are found under tools of the VEXGARD_SOURCE_DIR tree.
std::string Script(const std::string& name) { return std::string(VEXGARD_SOURCE_DIR) + "/tools/" + name; }

}  // namespace

void RunOrThrow(const std::string& program, const std::vector<std::string>& args) {
  auto r = RunTool(program, args);
  // The program's stdout and stderr go into the exception text, stdout first.
  if (r.status != 0) throw std::runtime_error(program + " failed:\n" + r.out + r.err);
}

std::string InstallProductForUpdates(const TempRoot& root, const std::string& updateUrl,
                                     const std::string& initialPackage) {
  std::string install = root / "opt/vexgard";
  fs::create_directories(install);
  // copy_file without options throws if the target exists, so a second call on the same root
  // throws.
  fs::copy_file(initialPackage, install + "/sav32cli.zip");
  PalderSoftware::CRegistryKey key;
  key.Create(HKEY_LOCAL_MACHINE, PK::kPath, KEY_ALL_ACCESS);
  key.SetString(PK::kInstallPath, PalderSoftware::Utf8ToWide(install));
  key.SetString(PK::kUpdateUrl, PalderSoftware::Utf8ToWide(updateUrl));
  // The current time in seconds is stored truncated to a DWORD.
  key.SetDword(PK::kLastUpdate, static_cast<DWORD>(::time(nullptr)));
  return install;
}

UpdateRepository::UpdateRepository(const TempRoot& root, const UpdateServer& server, const std::string& documentRoot,
                                   const std::string& saviLibrary)
    : m_root(root), m_server(server), m_documentRoot(documentRoot), m_library(saviLibrary),
      m_data(root / "build/eicar.ide") {
  // The data file is built once here and reused by every IDE package that Publish builds.
  RunOrThrow(Script("savi-package"), {"data", "--output", m_data, "--type", "IDE", "--eicar", "EICAR-Test-File"});
}

void UpdateRepository::Publish(const std::string& engineVersion, const std::string& ideVersion) {
  // Packages are named by version, e.g. engine "3.99" becomes build/engine-3.99.zip, so publishing
  // a version again reuses its file.
  std::string engine = m_root / ("build/engine-" + engineVersion + ".zip");
  std::string ide = m_root / ("build/ides-" + ideVersion + ".zip");
  if (!fs::exists(engine))
    RunOrThrow(Script("savi-package"), {"engine", "--library", m_library, "--version", engineVersion, "--output", engine});
  // An IDE zip already present for that version is reused as it is.
  if (!fs::exists(ide)) RunOrThrow(Script("savi-package"), {"ide", "--output", ide, "--data", m_data});
  PublishPackages(engine, engineVersion, ide, ideVersion);
}

void UpdateRepository::PublishPackages(const std::string& engine, const std::string& engineVersion,
                                       const std::string& ide, const std::string& ideVersion) {
  // Url("") gives the server's base address, which the repository script takes as the base URL.
  RunOrThrow(Script("vexgard-repository"), {"--output", m_documentRoot, "--base-url", m_server.Url(""), "--engine",
                                            engine, "--engine-version", engineVersion, "--ide", ide,
                                            "--ide-version", ideVersion});
}

}  // namespace VexgardTest
