/*
 * Parses the update information XML into an UpdateInformation. ReadUpdateInformation first rejects
 * any NUL and loads the text through the XML wrapper. It then fills the engine and ide components
 * from File elements, matched case-insensitively by IsName. Last, it reads the root's optional
 * issue time and the first LiveProtection element. ReadNumber guards every number taken from the
 * document.
 */
#include "updater/store/UpdateInformation.h"

#include <cwctype>

#include <boost/regex.hpp>

#include "common/base/PalderException.h"
#include "common/registry/ProductKey.h"
#include "common/text/SafeText.h"
#include "common/text/StringConversion.h"
#include "common/xml/XmlDocument.h"

namespace PalderSoftware {
namespace {

// Compares lengths first, then each character lowered with towlower, so Engine and IDE match but
// engines does not.
bool IsName(const std::wstring& name, const wchar_t* wanted) {
  if (name.size() != std::wcslen(wanted)) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::towlower(name[i]) != std::towlower(wanted[i])) return false;
  return true;
}

// A whole number of at most 18 digits (so no overflow), or throws.
long long ReadNumber(const std::wstring& text, const char* what) {
  // Eighteen digits stay below the signed 64-bit maximum of about 9.2e18, so stoll cannot
  // overflow. Signs, spaces and an empty value are refused before it runs.
  if (text.empty() || text.size() > 18 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
    throw CPalderException::Format("The update information's %s '%s' is not a whole number", what,
                                   SafeText(WideToUtf8(text)).c_str());
  return std::stoll(text);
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
    // A File of an unknown name is kept only for the warning log. A second File of a known name
    // overwrites every field of the first, Size included.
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
    std::wstring size = GetOptionalAttribute(file, L"Size", L"");
    // A missing or empty Size leaves 0.
    target->Size = size.empty() ? 0 : static_cast<unsigned long long>(ReadNumber(size, "package size"));
  }
  // A document without the two packages is no update information at all:
  // typically a proxy's or web server's own page served in its place.
  for (const auto& [component, name] : {std::pair{&information.engine, "engine"}, std::pair{&information.ide, "ide"}})
    if (component->Name.empty())
      throw CPalderException::Format(
          "The update information names no %s package (File Name=\"%s\"): the server answered with something else",
          name, name);
  // Elements come in document order, so item 0 is the root. Without an Issued attribute, issued
  // stays 0.
  XmlNodeList roots = ElementsByTagName(document, L"*");  // the root first
  if (roots.Length() > 0) {
    std::wstring issued = GetOptionalAttribute(roots.Item(0), L"Issued", L"");
    if (!issued.empty()) information.issued = ReadNumber(issued, "issue time");
  }

  XmlNodeList live = ElementsByTagName(document, L"LiveProtection");
  if (live.Length() > 0) {
    information.hasLiveProtection = true;
    const XmlElement& element = live.Item(0);
    // Each of the three names gets an entry, an empty string when the attribute is absent. Only
    // the first LiveProtection element is read.
    for (const wchar_t* name : {ProductKey::kSxlHexIdCustomer, ProductKey::kSxlServerList, ProductKey::kSxlTopLevelDomain})
      information.liveProtection[name] = GetOptionalAttribute(element, name, L"");
  }
  return information;
}

}  // namespace PalderSoftware
