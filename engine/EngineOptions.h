#pragma once
// The configuration values the engine accepts (positions 12 and 13), their
// types, defaults and what they change in a sweep.
#include <map>
#include <optional>
#include <string>

#include "common/engine/SaviInterfaces.h"
#include "engine/Scanner.h"

namespace SaviEngine {

class CEngineOptions {
 public:
  // Every value at its default; "VirusDataDir" is the given folder.
  explicit CEngineOptions(const std::wstring& dataFolder);

  // SAVI_E_UNKNOWN_OPTION for a name the engine does not know,
  // SAVI_E_BAD_OPTION_VALUE for a wrong type code or a value that does not
  // fit it. Names are case-sensitive.
  HRESULT Set(const std::wstring& name, DWORD type, const std::wstring& value);
  HRESULT Get(const std::wstring& name, DWORD type, std::wstring& value) const;

  bool Flag(const std::wstring& name) const;
  const std::wstring& Text(const std::wstring& name) const;

  // The sweep settings these values give; mailContext is whether the mail
  // scan context names an e-mail product.
  ScanSettings Sweep(bool mailContext) const;

 private:
  struct Value {
    DWORD type;
    std::wstring text;
  };
  std::map<std::wstring, Value> m_values;
};

}  // namespace SaviEngine
