// A certificate authority made on the spot for tests: an EC P-256 CA certificate, a server
// certificate for "localhost" and 127.0.0.1, and one for another host name, all signed by the
// CA and written as PEM files into a fresh temporary directory that is removed with the object.
//
//   test_support::TestCa ca = test_support::TestCa::make();
//   client_options.ca_file = ca.ca_file().string();          // trust only this CA
//   HttpsServer server(ca.localhost(), handler);              // serve as localhost/127.0.0.1
//   HttpsServer wrong(ca.other_host(), handler);              // host-name mismatch
//
// `make` aborts the test program on an OpenSSL failure (it cannot fail otherwise).
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// A certificate and its private key as PEM files.
struct TlsIdentity {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class TestCa {
 public:
  static TestCa make();
  TestCa(TestCa &&) noexcept;
  TestCa &operator=(TestCa &&) noexcept;
  TestCa(const TestCa &) = delete;
  ~TestCa();

  const std::filesystem::path &directory() const { return directory_; }
  const std::filesystem::path &ca_file() const { return ca_file_; }  // the CA certificate
  const TlsIdentity &localhost() const { return localhost_; }        // SAN localhost, 127.0.0.1
  const TlsIdentity &other_host() const { return other_host_; }      // SAN other-host.invalid
  // A self-signed certificate for localhost that no CA vouches for.
  const TlsIdentity &untrusted() const { return untrusted_; }

  static constexpr const char *kOtherHostName = "other-host.invalid";

 private:
  TestCa() = default;
  std::filesystem::path directory_;
  std::filesystem::path ca_file_;
  TlsIdentity localhost_;
  TlsIdentity other_host_;
  TlsIdentity untrusted_;
};

// The one authority of this test process, made on first use and removed when the process ends
// (suites share it: making one costs several key generations).
const TestCa &process_ca();

}  // namespace test_support
