/*
 * Builds a throw-away certificate authority and a server certificate signed by it, returning both
 * certificates and the server's private key as PEM text. make_tls_identity creates two P-256 keys,
 * then calls make_certificate twice: first with no issuer for the self-signed CA, then with the CA
 * and its key for the server certificate. Every OpenSSL object sits in Owned, whose deleter Free
 * picks the matching free function by overload, so each early nullopt return releases whatever was
 * already made.
 */
#include "tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zelvo::devserver {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> make_key() {
  return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The issuer goes into the context so that "hash" and "keyid:always" can read key identifiers.
// X509_add_ext stores a copy, and Owned frees the local extension afterwards.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Owned<X509> make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer,
                             EVP_PKEY* issuer_key) {
  Owned<X509> cert(X509_new());
  // Version value 2 is X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  Owned<BIGNUM> serial(BN_new());
  // Each certificate gets a fresh random 64-bit serial.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return nullptr;
  // Validity runs from 3600 seconds before now until 30 × 24 × 3600 = 2,592,000 seconds after.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1)
    return nullptr;
  // A null issuer makes the certificate name itself as issuer, and the caller passes its own key
  // as issuer_key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  if (issuer == nullptr) {
    if (!add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") ||
        !add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(cert.get(), signer, NID_subject_key_identifier, "hash"))
      return nullptr;
  } else {
    const std::string san = "DNS:" + cn + ",IP:127.0.0.1";
    if (!add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") ||
        !add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") ||
        !add_extension(cert.get(), signer, NID_subject_alt_name, san.c_str()) ||
        !add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always"))
      return nullptr;
  }
  // X509_sign returns 0 on failure and the signature length otherwise.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The write callback must return 1. An empty buffer also counts as failure, and the bytes are
// copied out before the BIO is freed.
template <class Write>
std::optional<std::string> to_pem(Write write) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<TlsIdentity> make_tls_identity(std::string_view host_name) {
  auto ca_key = make_key();
  auto server_key = make_key();
  if (!ca_key || !server_key) return std::nullopt;
  auto ca = make_certificate(ca_key.get(), "Zelvo development CA", nullptr, ca_key.get());
  if (!ca) return std::nullopt;
  auto cert = make_certificate(server_key.get(), host_name, ca.get(), ca_key.get());
  if (!cert) return std::nullopt;
  auto ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  auto cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  auto key_pem = to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!ca_pem || !cert_pem || !key_pem) return std::nullopt;
  return TlsIdentity{std::move(*ca_pem), std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace zelvo::devserver
