#ifndef QUORVANE_TESTS_SUPPORT_TESTCERTIFICATES_H_
#define QUORVANE_TESTS_SUPPORT_TESTCERTIFICATES_H_

// A throwaway certificate authority and the server certificates a test needs, made with the
// openssl command line in a directory of their own that every user may read (a notifier that
// a scheduler runs as its own user reads the anchors from there).
//
//   quorvane::testsupport::TestCertificates certs;
//   auto server = certs.issue("localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
//   XmlRpcReceiverOptions options;
//   options.certFile = server.certFile;
//   options.keyFile = server.keyFile;
//   ... "TLSCAFile " + certs.caFile() ... or "TLSPin " + server.pin ...

#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

namespace quorvane::testsupport {

struct CertificateOptions {
  bool selfSigned = false;  // signed with its own key, not the authority's
  int validDays = 30;       // from a day ago; with `expired`, how long ago it ended
  bool expired = false;
};

class TestCertificates {
 public:
  // Makes the authority, "CN=Quorvane Test CA"; throws when openssl fails.
  TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority's certificate, PEM: what TLSCAFile names.
  const std::string& caFile() const { return _caFile; }

  struct Issued {
    std::string certFile;  // PEM
    std::string keyFile;   // PEM, unencrypted
    std::string pin;       // "sha256//BASE64" of its key, as TLSPin takes it
    int64_t notAfter = 0;  // the end of its validity, seconds since the epoch
  };
  // A certificate for CN `name` with the subjectAltName entries `altNames` ("DNS:localhost",
  // "IP:127.0.0.1"); throws when openssl fails.
  Issued issue(const std::string& name, const std::vector<std::string>& altNames,
               const CertificateOptions& options = {});

 private:
  TempDir _dir;
  std::string _caFile;
  int _issued = 0;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_TESTCERTIFICATES_H_
