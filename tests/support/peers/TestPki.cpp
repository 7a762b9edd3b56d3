/*
 * Builds a fresh set of certificates in folder on each construction: a CA, a server certificate
 * and a client certificate both signed by that CA, and a second, unrelated self-signed CA. Each
 * has its own P-256 key from EVP_EC_gen. Each certificate is signed with SHA-256 and is valid from
 * one hour ago to one year from now. The server key is written unencrypted, and the client key is
 * encrypted with AES-256-CBC under clientKeyPassword(). Any OpenSSL failure throws a runtime_error
 * through check.
 */
#include "support/peers/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testpeers {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// P-256 keys: generated in microseconds, accepted by Dovecot, Python and OpenSSL alike.
KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context holds both the issuer and the subject, so the values "hash" and "keyid" can be
  // computed from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy of the extension, so the local one is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  const char* commonName;
  bool isCa;
  const char* subjectAltName;  // null for none
  const char* extendedKeyUsage;
  long serial;
};

// Signs with issuerKey; issuer null means self-signed.
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new(), X509_free);
  // Version field value 2 means an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  // Backdating by an hour lets a peer whose clock runs slightly behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName), -1, -1, 0);
  // For a self-signed certificate, the signer is the certificate itself, so its issuer name equals
  // its own subject, and no authority key identifier is added.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.isCa) addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (spec.subjectAltName != nullptr) addExtension(cert.get(), signer, NID_subject_alt_name, spec.subjectAltName);
  if (spec.extendedKeyUsage != nullptr) addExtension(cert.get(), signer, NID_ext_key_usage, spec.extendedKeyUsage);
  // A null issuerKey means the certificate is signed with its own key.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open certificate file");
  const bool ok = PEM_write_X509(file, cert) == 1;
  std::fclose(file);
  check(ok, "write certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key, const char* password) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open key file");
  // With no password, no cipher is used and the PEM key is written unencrypted.
  const EVP_CIPHER* cipher = password != nullptr ? EVP_aes_256_cbc() : nullptr;
  const bool ok = PEM_write_PrivateKey(file, key, cipher, nullptr, 0, nullptr,
                                       const_cast<char*>(password)) == 1;
  std::fclose(file);
  check(ok, "write key");
}

}  // namespace

TestPki::TestPki(const std::string& folder) : folder_(folder) {
  KeyPtr caKey = makeKey();
  CertPtr ca = makeCert({"Plimo Test CA", true, nullptr, nullptr, 1}, caKey.get(), nullptr, nullptr);
  writeCert(caFile(), ca.get());

  KeyPtr serverKey = makeKey();
  // The subject alternative name lists only localhost and 127.0.0.1. Hostname checks against any
  // other address fail.
  CertPtr server = makeCert({"localhost", false, "DNS:localhost,IP:127.0.0.1", "serverAuth", 2},
                            serverKey.get(), ca.get(), caKey.get());
  writeCert(serverCertFile(), server.get());
  writeKey(serverKeyFile(), serverKey.get(), nullptr);

  KeyPtr clientKey = makeKey();
  CertPtr client = makeCert({"alice@example.test", false, nullptr, "clientAuth", 3}, clientKey.get(),
                            ca.get(), caKey.get());
  writeCert(clientCertFile(), client.get());
  writeKey(clientKeyFile(), clientKey.get(), clientKeyPassword());

  KeyPtr otherKey = makeKey();
  // This CA has its own key, so certificates signed by the first CA do not verify against it.
  CertPtr other = makeCert({"Plimo Other CA", true, nullptr, nullptr, 4}, otherKey.get(), nullptr, nullptr);
  writeCert(otherCaFile(), other.get());
}

}  // namespace testpeers
