#pragma once
// Deployment into the engine store and its publication in the registry: new
// engine packages unpacked with their virus data into versioned folders
// under "Engine", IDE packages unpacked into the published engine through
// "~IDE", the initial engine "Engine/0" from "sav32cli.zip"; all under the
// store lock (CEngineStore), never under the service's settings lock.
#include <string>

#include "updater/store/ComponentInfo.h"

namespace PalderSoftware {

struct UpdateJob;

// Moves every file of source into destination, replacing; subfolders stay.
void ReplaceFiles(const UpdateJob& job, const std::wstring& source, const std::wstring& destination);

// What a package may hold: an engine anything inside its folder, virus data
// only data files (".ide", ".upd", ".vdl") at its top.
enum class PackageKind { kEngine, kVirusData };

// Unpacks a package with the installation's 7za into a folder. Refuses, before
// anything is written, an archive with an entry that would land outside the
// folder (an absolute path, "..", a symbolic link), one that unpacks to more
// than the settings' limit or the store's free space, and virus data with
// anything but data files. No file the extractor writes may pass the limit.
void ExtractPackage(const UpdateJob& job, const std::wstring& package, const std::wstring& folder,
                    PackageKind kind);

// A version names a folder: it must be one plain path component, and not a
// hidden one (".staging" is the store's own).
bool IsSafeVersionName(const std::wstring& version);

// New engines are unpacked and proven in "Engine/.staging" and moved into
// place whole; after any failure what was staged, and a "~IDE" left in the
// published engine, are removed.
void DeployUpdate(const UpdateJob& job, const ComponentInfo& engine, const ComponentInfo& ide);

// Removes what no deployment finished: "Engine/.staging" and the published engine's
// "~IDE". The caller holds the store lock.
void RemoveUnpublishedEngines(const UpdateJob& job, const std::wstring& publishedPath);
void InstallInitialEngine(const UpdateJob& job);

}  // namespace PalderSoftware
