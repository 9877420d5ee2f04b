#pragma once
// The texts the ICAP service writes: block pages from the operator's
// templates, header values that no name can break out of, and the ISTag.
// Nothing here knows of c-icap, so that tests can drive it alone.
#include <map>
#include <string>

#include "gateway/common/ScannerPool.h"

namespace VexgardIcap {

// The text with &, <, >, " and ' as HTML entities.
std::string HtmlEscape(const std::string& text);

// The template with every {{NAME}} whose NAME is a key of `fields` replaced
// by its value, HTML-escaped; other braces are left as they are.
std::string RenderPage(const std::string& pageTemplate, const std::map<std::string, std::string>& fields);

// A value fit for one header line: printable ASCII only (anything else,
// and the separator ';', becomes '_'), at most 200 characters.
std::string HeaderValue(const std::string& text);

// The ISTag's text for these published versions (at most 26 characters of
// letters, digits, '.', '-' and '_'): it changes whenever either version
// changes. Without versions (no engine bound yet) it says so.
std::string IstagFor(const VexgardGateway::EngineVersions& versions);

}  // namespace VexgardIcap
