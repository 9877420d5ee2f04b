/*
 * Checks update information against the Ed25519 keys of the machine's key folder. TrustedKeys
 * loads and vets every key, refusing a folder or file that others could change.
 * VerifiedUpdateInformation then takes the last signature element, cuts it out, picks the key by
 * its short ID, and verifies the signature over the remaining bytes. Each refusal is a thrown
 * CPalderException; with no keys, documents pass through unchanged.
 */
#include "updater/transfer/UpdateSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <boost/regex.hpp>

#include "common/base/PalderException.h"
#include "common/platform/MachineRoot.h"
#include "common/text/SafeText.h"

namespace PalderSoftware {
namespace {

constexpr size_t kEd25519SignatureBytes = 64;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct TrustedKey {
  std::string id;
  KeyPtr key;
};

// The ID is the first 8 bytes of the SHA-256 of the key's DER encoding, as 16 lowercase hex
// digits; an encoding or digest failure gives an empty ID, which no signature element can name.
std::string KeyId(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  std::string id;
  char hex[3];
  for (unsigned i = 0; i < 8 && i < digestLength; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    id += hex;
  }
  return id;
}

// Only root (or the service's own user) may own what decides trust, and
// nobody else may change it.
bool OnlyOwnerMayChange(const struct stat& st) {
  // The owner must be root or the effective user, with no group or other write bit: mode 0644
  // passes, 0664 fails.
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

KeyPtr ReadKey(int folder, const std::string& name, const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO from blocking the open; the
  // checks below use fstat on this descriptor, so they see the same object that is read.
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw CPalderException::Format("Cannot read the trusted update key %s: it is not a regular file",
                                   SafeText(path).c_str());
  }
  if (!OnlyOwnerMayChange(st)) {
    ::close(fd);
    throw CPalderException::Format("The trusted update key %s may be changed by users other than root",
                                   SafeText(path).c_str());
  }
  // After a successful fdopen the stream owns the descriptor, so fclose closes it.
  std::FILE* file = ::fdopen(fd, "r");
  if (!file) {
    ::close(fd);
    throw CPalderException::Format("Cannot read the trusted update key %s", SafeText(path).c_str());
  }
  KeyPtr key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return key;
}

// The keys of the key folder. No folder: none. A folder in any other form
// than a plain one only root may change, or anything in it that cannot be
// read, fails the check: a damaged key folder never turns signing off.
std::vector<TrustedKey> TrustedKeys() {
  std::vector<TrustedKey> keys;
  std::string folder = MachineRoot::UpdateKeysFolder();
  struct stat st;
  // Only a missing folder means no keys; any other lstat failure goes on to the open and its
  // checks below.
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return keys;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !OnlyOwnerMayChange(st)) {
    if (fd >= 0) ::close(fd);
    throw CPalderException::Format(
        "The update key folder %s is not a folder that only root may change, so no update can be trusted",
        SafeText(folder).c_str());
  }
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    throw CPalderException::Format("Cannot read the update key folder %s", SafeText(folder).c_str());
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) names.push_back(name);
  }
  // Sorting fixes the order, so when two files give the same ID, the first name wins in the lookup
  // later.
  std::sort(names.begin(), names.end());
  // Any throw while reading keys passes through the catch, so the listing, which owns fd, is
  // closed first.
  try {
    for (const std::string& name : names) {
      std::string path = folder + "/" + name;
      KeyPtr key = ReadKey(::dirfd(listing), name, path);
      if (!key) throw CPalderException::Format("Cannot read the trusted update key %s", SafeText(path).c_str());
      if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        throw CPalderException::Format("The trusted update key %s is not an Ed25519 public key",
                                       SafeText(path).c_str());
      std::string id = KeyId(key.get());
      keys.push_back({id, std::move(key)});
    }
  } catch (...) {
    ::closedir(listing);
    throw;
  }
  ::closedir(listing);
  return keys;
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // Three bytes per four characters is the most the text can hold; EVP_DecodeBlock counts padding
  // as zero bytes, so the '=' among the last two characters are taken off: "QQ==" decodes to 3
  // bytes, minus 2, leaving 1.
  bytes.assign(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return false;
  size_t padding = std::count(text.end() - 2, text.end(), '=');
  bytes.resize(static_cast<size_t>(length) - padding);
  return true;
}

}  // namespace

std::string VerifiedUpdateInformation(const std::string& document, bool* wasSigned) {
  // Cleared first, so a caller that catches a throw still sees false.
  if (wasSigned) *wasSigned = false;
  std::vector<TrustedKey> keys = TrustedKeys();
  if (keys.empty()) return document;

  // The last "<Signature " in the document is taken, and its end tag must follow it.
  size_t start = document.rfind("<Signature ");
  size_t end = start == std::string::npos ? std::string::npos : document.find("</Signature>", start);
  if (end == std::string::npos)
    throw CPalderException("The update information is not signed, and this machine accepts only signed updates");
  end += std::string("</Signature>").size();
  // The whole element must match exactly: attributes in this order, a 16-digit lowercase ID and 4
  // to 200 Base64 characters, so any extra space or attribute is refused.
  static const boost::regex kElement(
      R"re(<Signature KeyId="([0-9a-f]{16})" Algorithm="Ed25519">([A-Za-z0-9+/=]{4,200})</Signature>)re");
  boost::smatch parts;
  std::string element = document.substr(start, end - start);
  std::string signature;
  if (!boost::regex_match(element, parts, kElement) || !DecodeBase64(parts[2].str(), signature) ||
      signature.size() != kEd25519SignatureBytes)
    throw CPalderException("The update information's signature element is not one this updater can read");
  std::string id = parts[1].str();
  // The signed bytes are the document without the element: "<r>X<Signature
  // ...>...</Signature></r>" becomes "<r>X</r>".
  std::string signedBytes = document.substr(0, start) + document.substr(end);

  auto trusted = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.id == id; });
  if (trusted == keys.end())
    throw CPalderException::Format("The update information is signed by key %s, which this machine does not trust",
                                   id.c_str());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 is verified in one pass with no separate digest, hence the null digest and the single
  // EVP_DigestVerify call over the whole text.
  bool valid = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, trusted->key.get()) == 1 &&
               EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(), reinterpret_cast<const unsigned char*>(signedBytes.data()),
                                signedBytes.size()) == 1;
  if (!valid)
    throw CPalderException::Format(
        "The update information's signature by key %s does not match its content: it was changed after signing",
        id.c_str());
  if (wasSigned) *wasSigned = true;
  // The caller gets the signed bytes, not the original document.
  return signedBytes;
}

}  // namespace PalderSoftware
