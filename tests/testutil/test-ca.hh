// A throwaway certificate authority for TLS tests, made at run time.
//
// TestCA makes an EC P-256 CA and a server certificate for localhost,
// 127.0.0.1 and ::1, both valid from an hour ago for two days, as PEM files
// in a fresh temporary directory (removed with the object). issue() signs
// further leaf certificates, self_signed() makes one that no store trusts.
// trust() points SSL_CERT_FILE at the CA for TLS contexts made afterwards,
// which is how the clients' default trust store picks it up; the system
// store is never touched.
//
// The same files from a shell or from Python (tests/testutil/make_test_ca.py):
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
//       -keyout ca.key -out ca.pem -days 2 -subj "/CN=Tulk test CA"
//       -addext basicConstraints=critical,CA:TRUE
//       -addext keyUsage=critical,keyCertSign,cRLSign
//   openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
//       -keyout server.key -out server.csr -subj /CN=localhost
//   printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' > ext.cnf
//   openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
//       -days 2 -extfile ext.cnf -out server.pem
// (each command on one line).
// Not thread-safe; one owner.
#pragma once

#include "testutil/temp-dir.hh"

#include <memory>
#include <string>
#include <vector>

namespace tulk_test {

struct cert_files {
  std::string cert;   // the leaf certificate
  std::string chain;  // the leaf followed by the CA certificate
  std::string key;    // the leaf's private key (unencrypted)
};

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate.
  const std::string& ca_file() const { return _ca_file; }
  // The server certificate for localhost, 127.0.0.1 and ::1.
  const cert_files& server() const { return _server; }

  // A leaf certificate signed by this CA for the given DNS names and IP
  // addresses; its files are named after stem.
  cert_files issue(const std::string& stem, const std::vector<std::string>& dns,
                   const std::vector<std::string>& ips);
  // A self-signed certificate for localhost, 127.0.0.1 and ::1.
  cert_files self_signed(const std::string& stem);

  // Sets SSL_CERT_FILE to the CA file and unsets SSL_CERT_DIR.
  void trust() const;

  const std::filesystem::path& dir() const { return _dir.path(); }

 private:
  struct keys;
  TempDir _dir;
  std::unique_ptr<keys> _keys;
  std::string _ca_file;
  cert_files _server;
};

}  // namespace tulk_test
