/*
 * Tests the XML helpers built on XmlDocument: loading text, finding elements by tag, reading
 * attributes and reporting why text did not parse. LoadXml returns S_OK, or S_FALSE for text that
 * does not parse, and such a document yields no elements. The attribute helpers throw
 * CXMLException for a missing required attribute or a type mismatch, and MessageOf turns that
 * exception into a string.
 */
#include <gtest/gtest.h>

#include "common/xml/XmlDocument.h"
#include "support/TempRoot.h"

using namespace PalderSoftware;

namespace {

// Checks the HRESULT inside, so a caller only states which result it expects.
XmlDocument Load(const std::wstring& text, HRESULT expected = S_OK) {
  XmlDocument doc = CreateXmlDocument();
  EXPECT_EQ(doc.LoadXml(text), expected);
  return doc;
}

std::string MessageOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const CXMLException& e) {
    return e.Message();
  }
  return "(no exception)";
}

TEST(XmlDocument, FindsElementsInDocumentOrderAnywhere) {
  XmlDocument doc = Load(LR"(<?xml version="1.0"?>
    <Update><File Name="engine"/><Group><File Name="ide"><File Name="inner"/></File></Group>
    <file Name="other-case"/><LiveProtection/></Update>)");
  // Tag matching is case-sensitive and reaches any depth, so the lower-case file is left out and
  // the File nested inside another File is found: 3, in document order.
  XmlNodeList files = ElementsByTagName(doc, L"File");
  ASSERT_EQ(files.Length(), 3);
  EXPECT_EQ(GetRequiredAttribute(files.Item(0), L"Name"), L"engine");
  EXPECT_EQ(GetRequiredAttribute(files.Item(1), L"Name"), L"ide");
  EXPECT_EQ(GetRequiredAttribute(files.Item(2), L"Name"), L"inner");
  // The wildcard counts every element: Update, the three File, Group, file and LiveProtection make
  // 7.
  EXPECT_EQ(ElementsByTagName(doc, L"*").Length(), 7);
  EXPECT_EQ(ElementsByTagName(doc, L"Missing").Length(), 0);
}

TEST(XmlDocument, AttributesAbsentEmptyAndRequired) {
  XmlDocument doc = Load(LR"(<File Name="engine" URL="" Checksum="ab&amp;c" Size="12x"/>)");
  XmlElement file = ElementsByTagName(doc, L"File").Item(0);
  EXPECT_EQ(GetOptionalAttribute(file, L"Version", L"none"), L"none");
  EXPECT_EQ(GetOptionalAttribute(file, L"URL", L"none"), L"") << "present but empty is not the default";
  EXPECT_EQ(GetRequiredAttribute(file, L"URL"), L"");
  // Attribute values come back with entities decoded.
  EXPECT_EQ(GetRequiredAttribute(file, L"Checksum"), L"ab&c");
  EXPECT_EQ(MessageOf([&] { GetRequiredAttribute(file, L"Version"); }), "Element File missing attribute Version");

  XmlValue value;
  file.GetAttribute(L"Size", value);
  // "12x" is not an Int32, so the check throws; with "42" the same check passes and leaves 42 in
  // value.number.
  EXPECT_EQ(MessageOf([&] { CheckAttributeType(file, L"Size", XmlValueType::Int32, value); }),
            "Element \"File\" attribute \"Size\" - type mismatch");
  XmlElement again = ElementsByTagName(Load(L"<File Size=\"42\"/>"), L"File").Item(0);
  again.GetAttribute(L"Size", value);
  CheckAttributeType(again, L"Size", XmlValueType::Int32, value);
  EXPECT_EQ(value.number, 42);
}

TEST(XmlDocument, TextThatDoesNotParseGivesNoElements) {
  // Empty text, an HTML fragment, plain words, mismatched tags and two root elements all fail to
  // parse.
  for (const wchar_t* text : {L"", L"<html><body>Proxy error", L"not xml at all", L"<a></b>",
                              L"<File Name=\"x\"/><File Name=\"y\"/>"}) {
    XmlDocument doc = Load(text, S_FALSE);
    EXPECT_EQ(ElementsByTagName(doc, L"*").Length(), 0) << std::string(text, text + std::wcslen(text));
  }
}

TEST(XmlDocument, SaysWhyTextDidNotParse) {
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"<a></b>", "Start-end tags mismatch at offset 5"},
      {L"<a/><b/>", "the document must have exactly one root element and no text outside it"},
      {L"<a x=1/>", "Error parsing element attribute at offset 5"},
  };
  // ParseError gives the parser's reason, with an offset where it has one, and is empty after a
  // good load.
  for (const auto& [text, why] : cases) EXPECT_EQ(Load(text, S_FALSE).ParseError(), why);
  EXPECT_EQ(Load(L"<a/>").ParseError(), "");
}

TEST(XmlDocument, AnyDepthOfNestingIsWalkedWithoutRecursion) {
  // Deep enough to exhaust the stack of a recursive walk, even a lean one.
  constexpr int kDepth = 200000;
  std::wstring text;
  // Alternating a and b tags kDepth deep, closed in reverse; with r and the trailing c the
  // wildcard finds kDepth + 2 elements.
  for (int i = 0; i < kDepth; ++i) text += i % 2 ? L"<b>" : L"<a>";
  for (int i = kDepth - 1; i >= 0; --i) text += i % 2 ? L"</b>" : L"</a>";
  XmlDocument doc = Load(L"<r>" + text + L"<c/></r>");
  EXPECT_EQ(ElementsByTagName(doc, L"*").Length(), kDepth + 2);
  EXPECT_EQ(ElementsByTagName(doc, L"b").Length(), kDepth / 2);
  ASSERT_EQ(ElementsByTagName(doc, L"c").Length(), 1) << "the walk climbs back out to later siblings";
}

TEST(XmlDocument, NeverExpandsEntitiesOrReadsFiles) {
  VexgardTest::TempRoot root;
  std::string secret = VexgardTest::WriteFile(root / "secret.txt", "TOPSECRET");
  std::wstring wideSecret(secret.begin(), secret.end());
  // One entity names a real file and another expands tenfold to 100 characters; the test passes
  // whether the load fails or keeps them unexpanded, as long as no file text appears and URL stays
  // under 20.
  std::wstring text = L"<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + wideSecret +
                      L"\"><!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                      L"<r><File Name=\"&x;\" URL=\"&b;\"/></r>";
  XmlDocument doc = CreateXmlDocument();
  doc.LoadXml(text);
  XmlNodeList files = ElementsByTagName(doc, L"File");
  for (long i = 0; i < files.Length(); ++i) {
    EXPECT_EQ(GetOptionalAttribute(files.Item(i), L"Name", L"").find(L"TOPSECRET"), std::wstring::npos);
    EXPECT_LT(GetOptionalAttribute(files.Item(i), L"URL", L"").size(), 20u);
  }
}

TEST(XmlDocument, ElementsOutliveTheirHolders) {
  // The document and list are destroyed when the lambda returns; the element must still answer,
  // including a non-ASCII attribute value.
  XmlElement kept = [] {
    XmlDocument doc = Load(L"<File Name=\"\u00E9ngine\"/>");
    return ElementsByTagName(doc, L"File").Item(0);
  }();
  EXPECT_EQ(kept.TagName(), L"File");
  EXPECT_EQ(GetRequiredAttribute(kept, L"Name"), L"\u00E9ngine");
}

}  // namespace
