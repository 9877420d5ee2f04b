#pragma once
// Read access to an XML document: load from text, elements by tag name in
// document order, attributes as text. Documents are never given DTD
// processing or external entities. Elements keep their document alive.
#include <memory>
#include <string>
#include <vector>

#include "common/platform/Com.h"
#include "common/xml/XMLException.h"

namespace pugi {
class xml_document;
}

namespace PalderSoftware {

// The value types an attribute can be asked for.
enum class XmlValueType { Null, String, Int32 };

// An attribute's value as the document hands it out: Null when absent.
struct XmlValue {
  XmlValueType type = XmlValueType::Null;
  std::wstring text;
  int32_t number = 0;
};

class XmlElement {
 public:
  XmlElement(std::shared_ptr<pugi::xml_document> document, const void* node);
  std::wstring TagName() const;
  // S_OK with the value, or S_FALSE with a Null value when absent.
  HRESULT GetAttribute(const std::wstring& name, XmlValue& value) const;

 private:
  std::shared_ptr<pugi::xml_document> m_document;
  const void* m_node;  // a pugi::xml_node_struct owned by the document
};

class XmlNodeList {
 public:
  explicit XmlNodeList(std::vector<XmlElement> items) : m_items(std::move(items)) {}
  long Length() const { return static_cast<long>(m_items.size()); }
  const XmlElement& Item(long index) const { return m_items.at(static_cast<size_t>(index)); }

 private:
  std::vector<XmlElement> m_items;
};

class XmlDocument {
 public:
  XmlDocument();
  // S_OK when the text parsed; S_FALSE when it did not, and the document is
  // then empty (no elements). Never a failing code for bad text.
  HRESULT LoadXml(const std::wstring& text);
  // Why the last LoadXml answered S_FALSE ("Error parsing element attribute
  // at offset 12"); empty after a success.
  const std::string& ParseError() const { return m_parseError; }
  const std::shared_ptr<pugi::xml_document>& Document() const { return m_document; }

 private:
  std::shared_ptr<pugi::xml_document> m_document;
  std::string m_parseError;
};

XmlDocument CreateXmlDocument();
// Every element with the tag name ("*" for all) anywhere, in document order.
XmlNodeList ElementsByTagName(const XmlDocument& document, const std::wstring& tagName);
std::wstring GetRequiredAttribute(const XmlElement& element, const std::wstring& name);
std::wstring GetOptionalAttribute(const XmlElement& element, const std::wstring& name,
                                  const std::wstring& defaultText);
// Accepts a value of the wanted type or converts it in place; throws the
// missing-attribute or type-mismatch CXMLException.
void CheckAttributeType(const XmlElement& element, const std::wstring& name, XmlValueType wanted,
                        XmlValue& value);

}  // namespace PalderSoftware
