// Throw-away certificates for tests, made with the OpenSSL API so no tool must be on PATH.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "testing/test_support.hpp"

namespace velmora::net::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Sixteen bytes hold the larger of the two results: an IPv6 address fills them, an IPv4 address
// takes four.
bool isIp(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Builds one extension from its text form and appends it. The context names issuer and subject
// because values such as "hash" and "keyid:always" are computed from those certificates.
// X509_add_ext stores a copy, so the extension made here is freed either way.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs one certificate, or returns null when an extension or the signature fails. With
// a null issuer the certificate names itself as issuer, and with a null issuerKey its own key
// signs it; pass both or neither.
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::string>& names, bool isCa, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end is seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The issuer name is copied from the signer's subject, so for a self-signed certificate the
  // subject must already be filled in.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCa) {
    // The "hash" identifier is taken from the certificate's public key, which therefore has to be
    // set before this step.
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (isIp(n) ? "IP:" : "DNS:") + n;
    }
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         (san.empty() || addExt(cert.get(), signer, NID_subject_alt_name, san));
    // Points at the issuer's subject key identifier, which the CA branch adds. A self-signed
    // server certificate has no such identifier, so it goes without this extension.
    if (issuer) ok = ok && addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
    return CertPtr(nullptr, X509_free);
  return cert;
}

bool writeCert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs first so that the file is closed even after a failed write, and so that an error
  // in flushing counts as a failure.
  return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

Result<CertFiles> writePair(const std::filesystem::path& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  // The shared stem is a rule issueFor depends on: it finds the CA key by swapping ".crt" for
  // ".key".
  CertFiles files{(dir / (stem + ".crt")).string(), (dir / (stem + ".key")).string()};
  if (!writeCert(files.certFile, cert) || !writeKey(files.keyFile, key))
    return fail("writing test certificate " + stem);
  return files;
}

struct LoadedCa {
  CertPtr cert{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

}  // namespace

// Makes the CA, writes it to dir and then lets issueFor read it back to sign the server
// certificate. The CA files and pki.caFile must therefore be in place before that call. The
// directory must already exist, since nothing here creates it.
Result<TestPki> makeTestPki(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  KeyPtr caKey = newKey();
  if (!caKey) return fail("making a test CA key");
  CertPtr ca = makeCert(caKey.get(), "Velmora Test CA", nullptr, nullptr, {}, true, 1);
  if (!ca) return fail("making a test CA certificate");
  auto caFiles = writePair(dir, "ca", ca.get(), caKey.get());
  if (!caFiles) return fail(caFiles.error());
  TestPki pki;
  pki.caFile = caFiles->certFile;
  auto server = issueFor(pki, dir, names, "server");
  if (!server) return fail(server.error());
  pki.server = *server;
  return pki;
}

Result<CertFiles> issueFor(const TestPki& pki, const std::filesystem::path& dir,
                           const std::vector<std::string>& names, const std::string& stem) {
  LoadedCa ca;
  std::filesystem::path caKeyPath = std::filesystem::path(pki.caFile).replace_extension(".key");
  if (FILE* f = std::fopen(pki.caFile.c_str(), "r")) {
    ca.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (FILE* f = std::fopen(caKeyPath.c_str(), "r")) {
    ca.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!ca.cert || !ca.key) return fail("reading the test CA");
  KeyPtr key = newKey();
  // Certificates from one CA need different serial numbers. The count is shared by all calls in
  // the process and starts at 101, clear of the CA's own 1.
  static long serial = 100;
  CertPtr cert = makeCert(key.get(), names.empty() ? "server" : names.front(), ca.cert.get(), ca.key.get(),
                          names, false, ++serial);
  if (!cert) return fail("issuing a test certificate");
  return writePair(dir, stem, cert.get(), key.get());
}

Result<CertFiles> makeSelfSigned(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  KeyPtr key = newKey();
  // No issuer and isCa false: a server certificate signed with its own key, named after the first
  // entry in names.
  CertPtr cert = makeCert(key.get(), names.empty() ? "self" : names.front(), nullptr, nullptr, names, false, 7);
  if (!cert) return fail("making a self-signed certificate");
  return writePair(dir, "self-signed", cert.get(), key.get());
}

}  // namespace velmora::net::testing
