/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files for TLS tests.
 * The constructor creates a self-signed CA, then uses issue to sign the server certificate; issue
 * can be called again for more, while self_signed makes one outside the CA. They all go through
 * make_cert, where an empty san text means a CA and any other a server certificate. Failures
 * caught by check become std::runtime_error.
 */
#include "testutil/test-ca.hh"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tulk_test {

namespace {

struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_free {
  void operator()(X509* p) const { X509_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

pkey_ptr new_key() {
  pkey_ptr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here, before the check can throw.
  X509_EXTENSION_free(ext);
  check(ok == 1, "X509_add_ext");
}

// A certificate for key, signed by issuer_key; issuer null makes it
// self-signed. san is the subjectAltName text, empty for a CA.
x509_ptr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san) {
  x509_ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clears the top bit so that the serial is a positive number in its DER form: a first byte of
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (san.empty()) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_subject_alt_name, san);
  }
  // Needs the public key set above, whose hash it stores. The next line copies the issuer's
  // identifier, so the issuer must already have one.
  add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  // The signature covers everything set so far, so it comes last.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void write_pem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  bool ok = true;
  for (X509* c : certs) ok = ok && PEM_write_X509(f, c) == 1;
  if (key) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is called even after a failed write, and its result counts because it writes out the
  // buffered rest.
  ok = std::fclose(f) == 0 && ok;
  check(ok, "PEM write");
}

std::string san_text(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string s;
  for (const auto& d : dns) s += (s.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) s += (s.empty() ? "" : ",") + std::string("IP:") + i;
  return s;
}

const std::vector<std::string> kLocalNames = {"localhost"};
const std::vector<std::string> kLocalIps = {"127.0.0.1", "::1"};

}  // namespace

// The CA's private key stays in memory: ca.pem gets the certificate alone.
struct TestCA::keys {
  pkey_ptr ca_key;
  x509_ptr ca_cert;
};

TestCA::TestCA() : _dir("tulk-ca"), _keys(std::make_unique<keys>()) {
  _keys->ca_key = new_key();
  _keys->ca_cert = make_cert(_keys->ca_key.get(), "Tulk test CA", nullptr, _keys->ca_key.get(), "");
  _ca_file = (_dir / "ca.pem").string();
  write_pem(_ca_file, {_keys->ca_cert.get()}, nullptr);
  _server = issue("server", kLocalNames, kLocalIps);
}

TestCA::~TestCA() = default;

cert_files TestCA::issue(const std::string& stem, const std::vector<std::string>& dns,
                         const std::vector<std::string>& ips) {
  pkey_ptr key = new_key();
  // With neither names nor addresses ips.at(0) throws, so an empty san, which would make a CA,
  // cannot reach make_cert from here.
  x509_ptr cert = make_cert(key.get(), dns.empty() ? ips.at(0) : dns.front(), _keys->ca_cert.get(),
                            _keys->ca_key.get(), san_text(dns, ips));
  cert_files f{(_dir / (stem + ".pem")).string(), (_dir / (stem + "-chain.pem")).string(),
               (_dir / (stem + ".key")).string()};
  write_pem(f.cert, {cert.get()}, nullptr);
  // The server's own certificate goes first, then the CA, the order in which a TLS server sends
  // them.
  write_pem(f.chain, {cert.get(), _keys->ca_cert.get()}, nullptr);
  write_pem(f.key, {}, key.get());
  return f;
}

cert_files TestCA::self_signed(const std::string& stem) {
  pkey_ptr key = new_key();
  x509_ptr cert = make_cert(key.get(), "localhost", nullptr, key.get(), san_text(kLocalNames, kLocalIps));
  cert_files f{(_dir / (stem + ".pem")).string(), (_dir / (stem + ".pem")).string(),
               (_dir / (stem + ".key")).string()};
  write_pem(f.cert, {cert.get()}, nullptr);
  write_pem(f.key, {}, key.get());
  return f;
}

void TestCA::trust() const {
  // This changes the environment of the whole process. OpenSSL looks at it when a context loads
  // the default verify paths, so call trust before that; children started afterwards inherit it.
  setenv("SSL_CERT_FILE", _ca_file.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

}  // namespace tulk_test
