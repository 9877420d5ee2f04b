#include "updater/transfer/TrustStoreLookup.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "common/platform/MachineRoot.h"

namespace PalderSoftware {
namespace {

constexpr size_t kMaxCertificateFile = 4 * 1024 * 1024;

// The certificates of the trust store, read when a lookup is created.
struct TrustStore {
  std::vector<X509*> certificates;
  // Files already read, by device and inode: a trust store folder names most
  // files two or three times (the file, a link to it, its hash link).
  std::set<std::pair<dev_t, ino_t>> seen;
  ~TrustStore() {
    for (X509* c : certificates) X509_free(c);
  }
};

void LoadFile(const std::string& path, TrustStore& store) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxCertificateFile)
    return;
  if (!store.seen.insert({st.st_dev, st.st_ino}).second) return;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return;
  while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) store.certificates.push_back(certificate);
  std::fclose(file);
}

int NewItem(X509_LOOKUP* lookup) {
  auto* store = new TrustStore;
  std::string folder = MachineRoot::TrustStore();
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      LoadFile(folder + "/" + entry->d_name, *store);
    }
    ::closedir(listing);
  } else {
    delete store;
    return 0;
  }
  ERR_clear_error();  // the end of each PEM file leaves a "no start line" error
  X509_LOOKUP_set_method_data(lookup, store);
  return 1;
}

void Free(X509_LOOKUP* lookup) { delete static_cast<TrustStore*>(X509_LOOKUP_get_method_data(lookup)); }

// Hands out a certificate the store keeps: the caller's object gets a
// borrowed pointer, as the TLS library takes its own reference from it.
int Found(X509* certificate, X509_OBJECT* result) {
  if (!X509_OBJECT_set1_X509(result, certificate)) return 0;
  X509_free(certificate);  // drop the reference set1 took; the store keeps one
  return 1;
}

template <class Match>
int Find(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, X509_OBJECT* result, Match match) {
  if (type != X509_LU_X509) return 0;
  auto* store = static_cast<TrustStore*>(X509_LOOKUP_get_method_data(lookup));
  if (!store) return 0;
  for (X509* certificate : store->certificates)
    if (match(certificate)) return Found(certificate, result);
  return 0;
}

int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
  return Find(lookup, type, result,
              [&](X509* c) { return X509_NAME_cmp(X509_get_subject_name(c), name) == 0; });
}

int ByIssuerSerial(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* issuer, const ASN1_INTEGER* serial,
                   X509_OBJECT* result) {
  return Find(lookup, type, result, [&](X509* c) {
    return X509_NAME_cmp(X509_get_issuer_name(c), issuer) == 0 &&
           ASN1_INTEGER_cmp(X509_get0_serialNumber(c), serial) == 0;
  });
}

int ByFingerprint(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const unsigned char* bytes, int length,
                  X509_OBJECT* result) {
  if (length != 20) return 0;
  return Find(lookup, type, result, [&](X509* c) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    return X509_digest(c, EVP_sha1(), digest, &size) == 1 && size == 20 && std::memcmp(digest, bytes, 20) == 0;
  });
}

X509_LOOKUP_METHOD* Method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("Load certs from the machine trust store");
    X509_LOOKUP_meth_set_new_item(m, NewItem);
    X509_LOOKUP_meth_set_free(m, Free);
    X509_LOOKUP_meth_set_get_by_subject(m, BySubject);
    X509_LOOKUP_meth_set_get_by_issuer_serial(m, ByIssuerSerial);
    X509_LOOKUP_meth_set_get_by_fingerprint(m, ByFingerprint);
    return m;
  }();
  return method;
}

}  // namespace

bool AddTrustStoreLookup(X509_STORE* store) { return store && X509_STORE_add_lookup(store, Method()) != nullptr; }

}  // namespace PalderSoftware
