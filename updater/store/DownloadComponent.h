#pragma once
// Makes sure a component's package lies at its LocalFile with exactly the
// advertised MD5: a cached copy with that checksum is kept without any
// transfer; otherwise the package is downloaded over it and verified.
// Throws CPalderException with the reason when it cannot.
#include "updater/store/ComponentInfo.h"

namespace PalderSoftware {

struct UpdateJob;
class HttpClient;

void DownloadComponent(const UpdateJob& job, HttpClient& client, const ComponentInfo& component);

// True when the file at path exists, opens and hashes to the checksum
// (compared without regard to letter case).
bool FileHasChecksum(const std::wstring& path, const std::wstring& checksum);

}  // namespace PalderSoftware
