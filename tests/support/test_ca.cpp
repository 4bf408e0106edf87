/*
 * Builds a small certificate hierarchy with OpenSSL and writes it as PEM files into a temporary
 * directory owned by a TestCa object. The CA key and certificate come first, because the
 * certificates it vouches for copy its subject as their issuer and are signed with its key. The
 * last identity is signed with its own key instead, so a client trusting only ca.crt has no chain
 * for it. OpenSSL objects live only while make runs; afterwards TestCa holds just paths, and
 * whichever object has a non-empty directory_ deletes the tree.
 */
#include "support/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test_support {
namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key generation");
  return Key(key);
}

// The context carries both certificates because some values are computed from them: "hash" for the
// subject key identifier is derived from the public key, so the key must be set on `cert`
// beforehand. X509_add_ext stores a copy, which is why the extension is freed here.
void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) die("certificate extension");
  X509_EXTENSION_free(extension);
}

// Signs a certificate for `subject_key` with `issuer_key`; `issuer` null means self-signed.
Cert make_cert(const char *common_name, EVP_PKEY *subject_key, X509 *issuer, EVP_PKEY *issuer_key, bool is_ca,
               const char *subject_alt_names) {
  Cert cert(X509_new());
  if (!cert) die("certificate allocation");
  static std::mt19937_64 serials{std::random_device{}()};
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The shift drops one bit, leaving a value below 2^63 that encodes as a positive integer in at
  // most eight bytes. The generator is static, so certificates of one process draw successive
  // serials.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serials() >> 1);
  // Valid from one hour ago, so a slightly late clock still accepts it, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509 *issuer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (subject_alt_names != nullptr) add_extension(cert.get(), issuer_cert, NID_subject_alt_name, subject_alt_names);
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's size, with 0 for failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) die("certificate signing");
  return cert;
}

void write_cert(const std::filesystem::path &path, X509 *cert) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || PEM_write_X509(file, cert) != 1) die("certificate write");
  std::fclose(file);
}

void write_key(const std::filesystem::path &path, EVP_PKEY *key) {
  FILE *file = std::fopen(path.c_str(), "wb");
  // A null cipher writes the key unencrypted, so a server can load it without a passphrase.
  if (file == nullptr || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("key write");
  std::fclose(file);
}

TlsIdentity write_identity(const std::filesystem::path &directory, const std::string &stem, X509 *cert, EVP_PKEY *key) {
  TlsIdentity identity{directory / (stem + ".crt"), directory / (stem + ".key")};
  write_cert(identity.cert_file, cert);
  write_key(identity.key_file, key);
  return identity;
}

}  // namespace

TestCa TestCa::make() {
  TestCa ca;
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-ca-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("temporary directory");
  ca.directory_ = pattern;

  Key ca_key = make_key();
  Cert ca_cert = make_cert("Quorvel Test CA", ca_key.get(), nullptr, ca_key.get(), true, nullptr);
  ca.ca_file_ = ca.directory_ / "ca.crt";
  write_cert(ca.ca_file_, ca_cert.get());

  Key server_key = make_key();
  Cert server =
      make_cert("localhost", server_key.get(), ca_cert.get(), ca_key.get(), false, "DNS:localhost,IP:127.0.0.1");
  ca.localhost_ = write_identity(ca.directory_, "localhost", server.get(), server_key.get());

  Key other_key = make_key();
  std::string other_san = std::string("DNS:") + kOtherHostName;
  Cert other = make_cert(kOtherHostName, other_key.get(), ca_cert.get(), ca_key.get(), false, other_san.c_str());
  ca.other_host_ = write_identity(ca.directory_, "other-host", other.get(), other_key.get());

  // Same names as the localhost certificate but a null issuer and its own key: only the missing
  // chain to the CA can make a client refuse it.
  Key rogue_key = make_key();
  Cert rogue = make_cert("localhost", rogue_key.get(), nullptr, rogue_key.get(), false, "DNS:localhost,IP:127.0.0.1");
  ca.untrusted_ = write_identity(ca.directory_, "untrusted", rogue.get(), rogue_key.get());
  return ca;
}

TestCa::TestCa(TestCa &&other) noexcept
    : directory_(std::move(other.directory_)),
      ca_file_(std::move(other.ca_file_)),
      localhost_(std::move(other.localhost_)),
      other_host_(std::move(other.other_host_)),
      untrusted_(std::move(other.untrusted_)) {
  // A moved-from path has an unspecified value; clearing it keeps the destructor of `other` from
  // deleting the directory that now belongs to this object.
  other.directory_.clear();
}

TestCa &TestCa::operator=(TestCa &&other) noexcept {
  // Without this check a self-move would delete the files the object still points to. The
  // error_code overload reports a failed removal without throwing, as a noexcept function needs.
  if (this != &other) {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    directory_ = std::move(other.directory_);
    ca_file_ = std::move(other.ca_file_);
    localhost_ = std::move(other.localhost_);
    other_host_ = std::move(other.other_host_);
    untrusted_ = std::move(other.untrusted_);
    other.directory_.clear();
  }
  return *this;
}

TestCa::~TestCa() {
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

const TestCa &process_ca() {
  static const TestCa ca = TestCa::make();
  return ca;
}

}  // namespace test_support
