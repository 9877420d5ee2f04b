#pragma once
// The objects an engine hands to its clients: detections, errors, virus-data
// file descriptions and the lists of them.
#include <string>
#include <vector>

#include "common/engine/SaviInterfaces.h"

namespace SaviEngine {

struct DataFileEntry {
  std::wstring name;
  DWORD type = SAVI_DATA_TYPE_UNKNOWN;
  DWORD state = SAVI_DATA_STATE_FAILED;
  SYSTEMTIME date{};
};

// Each comes with one reference for the caller.
ISweepResult* NewSweepResult(std::wstring fileName, std::wstring virusName, std::wstring description);
ISweepError* NewSweepError(std::wstring fileName, HRESULT code, std::wstring description);
IDataFileList* NewDataFileList(const std::vector<DataFileEntry>& entries);
// Takes over one reference of each item.
IDataFileList* NewDataFileList(std::vector<IDataFileInfo*> items);
// Takes over one reference of each result.
ISweepResultList* NewSweepResultList(std::vector<ISweepResult*> results);

// 1601-01-01, the date of "no date".
SYSTEMTIME NoDate();

}  // namespace SaviEngine
