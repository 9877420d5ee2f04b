#pragma once
// Disinfection by removal: a zip archive is rewritten without its infected
// members.
#include <string>

#include "common/engine/SaviInterfaces.h"
#include "engine/Scanner.h"

namespace SaviEngine {

class CVirusData;

// Rewrites the zip archive at path without the members in which the data
// finds a virus, then replaces the file atomically (keeping its mode). 0 when
// the rewritten archive sweeps clean; SAVI_E_NOT_DISINFECTABLE, with the file
// untouched, when no member can be named as the carrier, when every member
// would go, when the result would still be infected, or when the path is a
// symbolic link or a file with several names.
HRESULT DisinfectZip(const CVirusData& data, const std::string& path, const ScanSettings& settings);

}  // namespace SaviEngine
