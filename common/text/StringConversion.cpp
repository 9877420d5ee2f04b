/*
 * Converts between narrow and wide text, either in the thread's current locale or, through a
 * temporary per-thread UTF-8 locale, always as UTF-8. ToWide and ToNarrow size the output in a
 * counting pass and then convert. The Try forms convert one character at a time and report failure
 * instead of returning error text.
 */
#include "common/text/StringConversion.h"

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <locale.h>

namespace PalderSoftware {
namespace {

// The locale is created once on first use and kept for the life of the process. If neither name
// exists, it is null and the scope below leaves the thread's locale unchanged.
locale_t Utf8Locale() {
  static locale_t utf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
  }();
  return utf8;
}

// Runs the conversion under the given locale for this thread only.
class CThreadLocaleScope {
 public:
  // uselocale returns the locale the thread had before, and the destructor puts that locale back.
  explicit CThreadLocaleScope(locale_t l) : m_previous(l ? uselocale(l) : nullptr) {}
  ~CThreadLocaleScope() { if (m_previous) uselocale(m_previous); }
  CThreadLocaleScope(const CThreadLocaleScope&) = delete;
  CThreadLocaleScope& operator=(const CThreadLocaleScope&) = delete;

 private:
  locale_t m_previous;
};

std::wstring ToWide(const char* data, size_t length) {
  if (length == 0) return {};
  // The copy gives a pointer-and-length input the terminator that mbsrtowcs needs.
  std::string copy(data, length);  // mbsrtowcs stops at the first NUL
  const char* src = copy.c_str();
  std::mbstate_t state{};
  size_t needed = std::mbsrtowcs(nullptr, &src, 0, &state);
  // An invalid sequence returns the whole 31-character error text as wide characters.
  if (needed == static_cast<size_t>(-1)) return std::wstring(kMbToUnicodeError, kMbToUnicodeError + 31);
  if (needed == 0) return {};
  // The extra slot holds the terminator that mbsrtowcs writes, and the resize then drops it.
  std::wstring out(needed + 1, L'\0');
  src = copy.c_str();
  state = {};
  size_t converted = std::mbsrtowcs(out.data(), &src, out.size(), &state);
  if (converted == static_cast<size_t>(-1)) return std::wstring(kMbToUnicodeError, kMbToUnicodeError + 31);
  out.resize(converted);
  return out;
}

std::string ToNarrow(const std::wstring& text) {
  if (text.empty()) return {};
  const wchar_t* src = text.c_str();
  std::mbstate_t state{};
  size_t needed = std::wcsrtombs(nullptr, &src, 0, &state);
  if (needed == static_cast<size_t>(-1)) return kUnicodeToMbError;
  if (needed == 0) return {};
  std::string out(needed + 1, '\0');
  src = text.c_str();
  state = {};
  size_t converted = std::wcsrtombs(out.data(), &src, out.size(), &state);
  if (converted == static_cast<size_t>(-1)) return kUnicodeToMbError;
  out.resize(converted);
  return out;
}

}  // namespace

// A null pointer returns an empty string without calling strlen.
std::wstring WideFromNarrow(const char* text) { return text ? ToWide(text, std::strlen(text)) : std::wstring(); }
std::wstring WideFromNarrow(const std::string& text) { return ToWide(text.data(), text.size()); }
std::string NarrowFromWide(const std::wstring& text) { return ToNarrow(text); }

std::wstring Utf8ToWide(const std::string& text) {
  CThreadLocaleScope scope(Utf8Locale());
  return ToWide(text.data(), text.size());
}

std::string WideToUtf8(const std::wstring& text) {
  CThreadLocaleScope scope(Utf8Locale());
  return ToNarrow(text);
}

bool TryUtf8ToWide(const std::string& text, std::wstring& out) {
  CThreadLocaleScope scope(Utf8Locale());
  out.clear();
  std::mbstate_t state{};
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    wchar_t c = 0;
    size_t used = std::mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
    // -1 marks an invalid sequence and -2 a sequence cut off at the end of the text. In both cases
    // out keeps the characters converted so far.
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) return false;
    // mbrtowc returns 0 for a NUL, which still uses one byte, so the NUL is stored and the scan
    // moves on.
    if (used == 0) used = 1;  // an embedded NUL
    out.push_back(c);
    p += used;
  }
  return true;
}

bool TryWideToUtf8(const std::wstring& text, std::string& out) {
  CThreadLocaleScope scope(Utf8Locale());
  out.clear();
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (wchar_t c : text) {
    // A NUL converts to one zero byte and is kept. A wide value with no UTF-8 form returns -1.
    size_t used = std::wcrtomb(buffer, c, &state);
    if (used == static_cast<size_t>(-1)) return false;
    out.append(buffer, used);
  }
  return true;
}

}  // namespace PalderSoftware
