#include "updater/context/PasswordScrambler.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text/StringConversion.h"

namespace PalderSoftware {
namespace {

// Fixed part of the RC4 key; it must hold no zero byte.
constexpr unsigned char kFixedKey[16] = {0x56, 0x65, 0x78, 0x67, 0x61, 0x72, 0x64, 0x2D,
                                         0x9B, 0xC4, 0x17, 0xE2, 0x5A, 0x3F, 0x81, 0x6D};
constexpr size_t kMaxPlainBytes = 128;  // text plus terminator
constexpr size_t kMinDecoded = 4;
// Salt plus the longest password scrambling accepts (127 bytes and the
// terminator): a password that could be stored can always be read back.
constexpr size_t kMaxDecoded = 4 + kMaxPlainBytes;
constexpr size_t kMaxPasswordChars = 264;

std::vector<unsigned char> Rc4(const unsigned char salt[4], const std::vector<unsigned char>& data) {
  // The key is salt plus fixed key used as a zero-terminated string; the salt
  // has no zero byte by construction, a decoded one may.
  unsigned char key[20];
  std::memcpy(key, salt, 4);
  std::memcpy(key + 4, kFixedKey, sizeof kFixedKey);
  size_t keyLength = 0;
  while (keyLength < sizeof key && key[keyLength] != 0) ++keyLength;
  std::vector<unsigned char> out(data.size());
  if (data.empty()) return out;
  RC4_KEY schedule;
  // RC4 with an empty key is undefined; a zero first salt byte leaves one byte.
  RC4_set_key(&schedule, static_cast<int>(keyLength ? keyLength : 1), key);
  RC4(&schedule, data.size(), data.data(), out.data());
  return out;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return c & 0x3F;  // outside the alphabet: meaningless bits, not an error
}

// Blanks and characters 7 to 13 are skipped; "=" ends a group.
std::vector<unsigned char> LenientBase64Decode(const std::string& text) {
  std::vector<unsigned char> out;
  unsigned group = 0;
  int count = 0;
  auto flush = [&] {
    if (count >= 2) out.push_back(static_cast<unsigned char>(group >> 16));
    if (count >= 3) out.push_back(static_cast<unsigned char>(group >> 8));
    if (count >= 4) out.push_back(static_cast<unsigned char>(group));
    group = 0;
    count = 0;
  };
  for (unsigned char c : text) {
    if (c == ' ' || (c >= 7 && c <= 13)) continue;
    if (c == '=') {
      if (count > 0) {
        group <<= 6 * (4 - count);
        flush();
      }
      continue;
    }
    group = (group << 6) | static_cast<unsigned>(Base64Value(c));
    if (++count == 4) flush();
  }
  if (count > 0) {
    group <<= 6 * (4 - count);
    flush();
  }
  return out;
}

}  // namespace

bool ScramblePassword(const std::wstring& plain, DWORD nowSeconds, std::wstring& stored) {
  std::string utf8;
  if (!TryWideToUtf8(plain, utf8) || utf8.find('\0') != std::string::npos) return false;
  if (utf8.size() + 1 > kMaxPlainBytes) return false;
  DWORD saltValue = nowSeconds | 0x80808080u;
  unsigned char salt[4] = {static_cast<unsigned char>(saltValue), static_cast<unsigned char>(saltValue >> 8),
                           static_cast<unsigned char>(saltValue >> 16), static_cast<unsigned char>(saltValue >> 24)};
  std::vector<unsigned char> data(utf8.begin(), utf8.end());
  data.push_back(0);
  std::vector<unsigned char> cipher = Rc4(salt, data);
  std::vector<unsigned char> whole(salt, salt + 4);
  whole.insert(whole.end(), cipher.begin(), cipher.end());
  std::string encoded(4 * ((whole.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), whole.data(),
                               static_cast<int>(whole.size()));
  encoded.resize(static_cast<size_t>(length));
  stored = Utf8ToWide(encoded);
  return true;
}

bool UnscramblePassword(const std::wstring& stored, std::wstring& plain) {
  std::string text;
  if (!TryWideToUtf8(stored, text)) return false;
  std::vector<unsigned char> bytes = LenientBase64Decode(text);
  if (bytes.size() < kMinDecoded || bytes.size() > kMaxDecoded) return false;
  std::vector<unsigned char> cipher(bytes.begin() + 4, bytes.end());
  std::vector<unsigned char> clear = Rc4(bytes.data(), cipher);
  auto end = std::find(clear.begin(), clear.end(), 0);
  std::wstring wide;
  if (!TryUtf8ToWide(std::string(clear.begin(), end), wide)) return false;
  if (wide.size() > kMaxPasswordChars) wide.resize(kMaxPasswordChars);
  plain = wide;
  return true;
}

}  // namespace PalderSoftware
