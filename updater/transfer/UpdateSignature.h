#pragma once
// Signed update information. A machine that trusts update keys (Ed25519 public
// keys in PEM form, "*.pem" in MachineRoot::UpdateKeysFolder()) accepts only a
// document that carries one element
//   <Signature KeyId="ID" Algorithm="Ed25519">BASE64</Signature>
// which the signer (tools/vexgard-sign) puts just before the root's end tag,
// and whose signature by a trusted key covers the document's bytes without
// that element. ID is the first 16 hex digits of the SHA-256 of the key's
// DER public key. A machine without trusted keys takes documents as they are.
#include <string>

namespace PalderSoftware {

// The bytes to read as the update information: what the signature covers,
// or the document itself when no key is trusted (*wasSigned tells which).
// Throws CPalderException with the reason for an unsigned document, a key not
// trusted, a signature that does not match, or a key folder or key that is
// not a plain file only root may change, or cannot be read.
std::string VerifiedUpdateInformation(const std::string& document, bool* wasSigned = nullptr);

}  // namespace PalderSoftware
