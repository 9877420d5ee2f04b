/*
 * Wraps a pugixml document behind wide-string element and attribute access. LoadXml converts the
 * text to UTF-8 and parses it without DOCTYPE handling. It rejects any result without a single
 * root element and leaves the document reset on failure. ElementsByTagName walks the tree into
 * XmlElement handles that share ownership of the pugi document, so the handles outlive the
 * XmlDocument. The attribute getters pass values to CheckAttributeType, which turns an absent
 * attribute or an unconvertible value into a CXMLException.
 */
#include "common/xml/XmlDocument.h"

#include <pugixml.hpp>

#include <cerrno>
#include <climits>
#include <cwchar>

#include "common/text/StringConversion.h"

namespace PalderSoftware {
namespace {

// Rebuilds a pugi node from the opaque pointer that XmlElement stores. The const_cast is needed
// because pugi::xml_node takes a non-const struct pointer.
pugi::xml_node NodeOf(const void* node) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(node)));
}

// The elements below root in document order. The walk follows the nodes' own
// links instead of recursing, so no depth of nesting can exhaust the stack.
void Collect(pugi::xml_node root, const std::string& tag, const std::shared_ptr<pugi::xml_document>& doc,
             std::vector<XmlElement>& out) {
  pugi::xml_node node = root.first_child();
  while (node) {
    // The tag is compared as UTF-8 bytes and is case-sensitive, with "*" matching every element.
    // Only elements are collected, though the walk still descends through other node kinds.
    if (node.type() == pugi::node_element && (tag == "*" || tag == node.name()))
      out.emplace_back(doc, node.internal_object());
    // The walk descends first. With no child, it climbs until an ancestor has a next sibling, and
    // stops at root so it never leaves the subtree.
    pugi::xml_node next = node.first_child();
    if (!next) {
      pugi::xml_node up = node;
      while (up != root && !up.next_sibling()) up = up.parent();
      next = up == root ? pugi::xml_node() : up.next_sibling();
    }
    node = next;
  }
}

bool ToInt32(const std::wstring& text, int32_t& out) {
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  // errno is reset because wcstoll only sets it on failure; ERANGE is how a value beyond long long
  // shows up.
  errno = 0;
  long long value = std::wcstoll(text.c_str(), &end, 10);
  while (end && *end == L' ') ++end;
  // The range check keeps a value such as 3000000000, which fits long long but not int32, from
  // being truncated.
  if (errno != 0 || !end || *end != L'\0' || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// A document has exactly one root element and nothing but markup around it;
// the parser alone also accepts fragments.
bool WellFormedTopLevel(const pugi::xml_document& document) {
  int elements = 0;
  for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      ++elements;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      return false;
    }
  }
  return elements == 1;
}

}  // namespace

XmlElement::XmlElement(std::shared_ptr<pugi::xml_document> document, const void* node)
    : m_document(std::move(document)), m_node(node) {}

std::wstring XmlElement::TagName() const { return Utf8ToWide(NodeOf(m_node).name()); }

HRESULT XmlElement::GetAttribute(const std::wstring& name, XmlValue& value) const {
  // The value is reset first so that a missing attribute comes back as Null, which
  // CheckAttributeType reports as missing.
  value = XmlValue{};
  pugi::xml_attribute attribute = NodeOf(m_node).attribute(WideToUtf8(name).c_str());
  if (!attribute) return S_FALSE;
  // Every present attribute is reported as String; conversion to Int32 happens only in
  // CheckAttributeType.
  value.type = XmlValueType::String;
  value.text = Utf8ToWide(attribute.value());
  return S_OK;
}

XmlDocument::XmlDocument() : m_document(std::make_shared<pugi::xml_document>()) {}

HRESULT XmlDocument::LoadXml(const std::wstring& text) {
  std::string utf8;
  // The error is cleared before any path is taken, so ParseError reflects this call alone.
  m_parseError.clear();
  if (!TryWideToUtf8(text, utf8)) {
    // The document is reset on the Unicode failure too, so a failed load never leaves an earlier
    // document's elements visible.
    m_document->reset();
    m_parseError = "the text is not valid Unicode";
    return S_FALSE;
  }
  // Character and predefined entity references only: no DTD, no entities.
  unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  pugi::xml_parse_result result = m_document->load_buffer(utf8.data(), utf8.size(), options, pugi::encoding_utf8);
  if (!result || !WellFormedTopLevel(*m_document)) {
    // A parse that succeeded but failed the top-level check gets its own message. A parser error
    // reports pugi's description and a byte offset into the UTF-8 text, not a wide-character
    // index.
    m_parseError = result ? std::string("the document must have exactly one root element and no text outside it")
                          : std::string(result.description()) + " at offset " + std::to_string(result.offset);
    m_document->reset();
    return S_FALSE;
  }
  return S_OK;
}

XmlDocument CreateXmlDocument() { return XmlDocument(); }

XmlNodeList ElementsByTagName(const XmlDocument& document, const std::wstring& tagName) {
  std::vector<XmlElement> items;
  // The pugi document itself is the walk's root, so the root element is included when it matches.
  Collect(*document.Document(), WideToUtf8(tagName), document.Document(), items);
  return XmlNodeList(std::move(items));
}

std::wstring GetRequiredAttribute(const XmlElement& element, const std::wstring& name) {
  XmlValue value;
  // The return code is ignored here: an absent attribute leaves a Null value, which the check
  // turns into the missing-attribute exception.
  element.GetAttribute(name, value);
  CheckAttributeType(element, name, XmlValueType::String, value);
  return value.text;
}

std::wstring GetOptionalAttribute(const XmlElement& element, const std::wstring& name,
                                  const std::wstring& defaultText) {
  XmlValue value;
  // Only absence falls back to the default; a present but empty attribute returns empty text.
  if (element.GetAttribute(name, value) == S_FALSE) return defaultText;
  CheckAttributeType(element, name, XmlValueType::String, value);
  return value.text;
}

void CheckAttributeType(const XmlElement& element, const std::wstring& name, XmlValueType wanted,
                        XmlValue& value) {
  // A Null value means absent, which gets a different exception from a mismatch and carries no
  // HRESULT.
  if (value.type == XmlValueType::Null)
    throw CXMLException("Element " + WideToUtf8(element.TagName()) + " missing attribute " + WideToUtf8(name));
  if (value.type == wanted) return;
  bool converted = false;
  // Only String to Int32 and Int32 to String convert; for example "42" becomes 42, while "4x"
  // throws DISP_E_TYPEMISMATCH.
  if (wanted == XmlValueType::Int32 && value.type == XmlValueType::String) {
    converted = ToInt32(value.text, value.number);
  } else if (wanted == XmlValueType::String && value.type == XmlValueType::Int32) {
    value.text = std::to_wstring(value.number);
    converted = true;
  }
  if (!converted)
    throw CXMLException(DISP_E_TYPEMISMATCH, "Element \"" + WideToUtf8(element.TagName()) + "\" attribute \"" +
                                                 WideToUtf8(name) + "\" - type mismatch");
  // Setting the type to the wanted one lets a repeated check on the same value pass at once.
  value.type = wanted;
}

}  // namespace PalderSoftware
