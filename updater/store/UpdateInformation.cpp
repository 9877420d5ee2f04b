#include "updater/store/UpdateInformation.h"

#include <cwctype>

#include <boost/regex.hpp>

#include "common/base/PalderException.h"
#include "common/registry/ProductKey.h"
#include "common/text/StringConversion.h"
#include "common/xml/XmlDocument.h"

namespace PalderSoftware {
namespace {

bool IsName(const std::wstring& name, const wchar_t* wanted) {
  if (name.size() != std::wcslen(wanted)) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::towlower(name[i]) != std::towlower(wanted[i])) return false;
  return true;
}

}  // namespace

UpdateInformation ReadUpdateInformation(const std::string& text) {
  // A NUL would cut a name or version short where the document is read.
  static const boost::regex kNulReference(R"(&#(0+|[xX]0+);)");
  if (text.find('\0') != std::string::npos || boost::regex_search(text, kNulReference))
    throw CPalderException("The update information is not an XML document: it holds a NUL character");
  XmlDocument document = CreateXmlDocument();
  if (document.LoadXml(Utf8ToWide(text)) != S_OK)
    throw CPalderException::Format("The update information is not an XML document: %s",
                                   document.ParseError().c_str());

  UpdateInformation information;
  XmlNodeList files = ElementsByTagName(document, L"File");
  for (long i = 0; i < files.Length(); ++i) {
    const XmlElement& file = files.Item(i);
    std::wstring name = GetRequiredAttribute(file, L"Name");
    ComponentInfo* target = IsName(name, L"engine") ? &information.engine
                            : IsName(name, L"ide")  ? &information.ide
                                                    : nullptr;
    if (!target) {
      information.unknownComponents.push_back(name);
      continue;
    }
    target->Name = name;
    target->URL = GetRequiredAttribute(file, L"URL");
    target->Checksum = GetRequiredAttribute(file, L"Checksum");
    target->Version = GetRequiredAttribute(file, L"Version");
  }

  XmlNodeList live = ElementsByTagName(document, L"LiveProtection");
  if (live.Length() > 0) {
    information.hasLiveProtection = true;
    const XmlElement& element = live.Item(0);
    for (const wchar_t* name : {ProductKey::kSxlHexIdCustomer, ProductKey::kSxlServerList, ProductKey::kSxlTopLevelDomain})
      information.liveProtection[name] = GetOptionalAttribute(element, name, L"");
  }
  return information;
}

}  // namespace PalderSoftware
