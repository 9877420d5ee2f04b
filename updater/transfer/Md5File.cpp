/*
 * Streams a file through OpenSSL's MD5 in fixed blocks and spells the digest as lowercase hex,
 * starting wherever the file now stands.
 */
#include "updater/transfer/Md5File.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/base/ExceptionBase.h"
#include "common/files/SimpleFile.h"

namespace PalderSoftware {
namespace {
// Fixed, and large enough that hashing costs no more than md5sum does.
constexpr DWORD kBlockBytes = 64 * 1024;
}  // namespace

std::string Md5File(CSimpleFile& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::vector<unsigned char> block(kBlockBytes);
  for (;;) {
    DWORD read = 0;
    try {
      read = file.Read(block.data(), kBlockBytes);
    } catch (const ExceptionBase&) {
      // A failed read is taken as the end of input, so the digest covers only the bytes read
      // before it.
      break;
    }
    if (read == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), read);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two digits, high nibble first: 0x3c gives "3c".
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

}  // namespace PalderSoftware
