#pragma once
// The update information as the check reads it: the engine and IDE
// components ("File" elements, names in any letter case), the names of
// components it does not know, and the LiveProtection values when the
// document has that element.
#include <map>
#include <string>
#include <vector>

#include "updater/store/ComponentInfo.h"

namespace PalderSoftware {

struct UpdateInformation {
  ComponentInfo engine;
  ComponentInfo ide;
  std::vector<std::wstring> unknownComponents;
  bool hasLiveProtection = false;
  std::map<std::wstring, std::wstring> liveProtection;  // registry value name to text
  // When the document was made (the root's "Issued", seconds since 1970); 0 when not stated.
  long long issued = 0;
};

// Reads the document's bytes (UTF-8). Throws CPalderException for a document
// that is not XML, holds a NUL, names no engine or no IDE package (a proxy's
// page, say) or states a size or time that is no number, and CXMLException
// for a File element that lacks an attribute.
UpdateInformation ReadUpdateInformation(const std::string& text);

}  // namespace PalderSoftware
