#pragma once
// A certificate lookup method for the TLS library that serves certificates
// from the machine's trust store: the folder etc/ssl/certs under the machine
// root (PEM files, any number of certificates each). It finds a certificate
// by subject, by issuer and serial number, or by SHA-1 fingerprint. Added to
// a TLS context's certificate store, it is that store's only source of trust
// when no CA file or folder is configured.

typedef struct x509_store_st X509_STORE;

namespace PalderSoftware {

// Adds the lookup to the store; false when the store refused it.
bool AddTrustStoreLookup(X509_STORE* store);

}  // namespace PalderSoftware
