/*
 * Drives the openssl command line to build an authority in the constructor and to sign one
 * certificate per issue() call. The constructor leaves a database, a serial file and a
 * configuration in _dir, which each later signing reads and updates, so the certificates of one
 * object share that state. A failed command becomes an exception, so a returned Issued names files
 * that openssl reported as written.
 */
#include "TestCertificates.h"

#include <sys/stat.h>

#include <ctime>
#include <stdexcept>

#include "Process.h"

namespace quorvane::testsupport {

namespace {

// A run that timed out or was ended by a signal throws as well, since exitedWith() is false for
// both.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run(argv, Environment());
  if (!r.exitedWith(0)) throw std::runtime_error("openssl failed: " + r.err);
}

// openssl ca's time form, UTC.
std::string certificateTime(time_t t) {
  tm utc = {};
  gmtime_r(&t, &utc);
  char text[32];
  // Time 0 gives "19700101000000Z": 15 characters and the terminator, well within the buffer.
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return text;
}

// Elliptic-curve keys: made in a millisecond, where RSA takes a tenth of a second.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificates::TestCertificates() : _dir("quorvane-certs") {
  ::chmod(_dir.path().c_str(), 0755);
  _caFile = _dir / "ca.pem";
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", _dir / "ca.key", "-out", _caFile, "-days", "2", "-subj",
                           "/CN=Quorvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args);
  ::chmod(_caFile.c_str(), 0644);
  // openssl ca wants its database to exist beforehand; an empty one means that nothing has been
  // issued. The serial is hexadecimal and goes up with each signing.
  writeFile(_dir / "index.txt", "");
  writeFile(_dir / "serial", "1000\n");
  // unique_subject = no lets a test issue several certificates for one name. The policy asks for
  // nothing but a common name, which is all that issue() puts in the subject.
  writeFile(_dir / "ca.cnf",
            "[ ca ]\ndefault_ca = test_ca\n"
            "[ test_ca ]\n"
            "database = " +
                (_dir / "index.txt") + "\n" + "new_certs_dir = " + _dir.path().string() + "\n" +
                "serial = " + (_dir / "serial") + "\n" +
                "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                "[ anything ]\ncommonName = supplied\n");
}

TestCertificates::Issued TestCertificates::issue(const std::string& name,
                                                 const std::vector<std::string>& altNames,
                                                 const CertificateOptions& options) {
  // The counter gives each call its own files, server1.pem, server1.key and so on, so an earlier
  // certificate is not overwritten even when the name is the same.
  const std::string base = _dir / ("server" + std::to_string(++_issued));
  Issued issued{base + ".pem", base + ".key", "", 0};
  std::vector<std::string> request = {"req", "-new"};
  request.insert(request.end(), kNewKey.begin(), kNewKey.end());
  request.insert(request.end(),
                 {"-keyout", issued.keyFile, "-out", base + ".csr", "-subj", "/CN=" + name});
  openssl(request);

  std::string extensions = "basicConstraints=CA:FALSE\n";
  if (!altNames.empty()) {
    extensions += "subjectAltName=";
    for (size_t i = 0; i < altNames.size(); ++i) extensions += (i ? "," : "") + altNames[i];
    extensions += "\n";
  }
  writeFile(base + ".ext", extensions);

  constexpr time_t kDay = time_t{24} * 60 * 60;
  const time_t now = std::time(nullptr);
  // With validDays 30 an expired certificate ran from 32 to 30 days ago, and a valid one runs from
  // yesterday to 30 days ahead. The two extra days keep the start before the end even when
  // validDays is 0.
  const time_t start = options.expired ? now - (options.validDays + 2) * kDay : now - kDay;
  const time_t end =
      options.expired ? now - options.validDays * kDay : now + options.validDays * kDay;
  issued.notAfter = end;
  std::vector<std::string> sign = {"ca",
                                   "-batch",
                                   "-notext",
                                   "-config",
                                   _dir / "ca.cnf",
                                   "-in",
                                   base + ".csr",
                                   "-out",
                                   issued.certFile,
                                   "-extfile",
                                   base + ".ext",
                                   "-startdate",
                                   certificateTime(start),
                                   "-enddate",
                                   certificateTime(end)};
  // -selfsign takes the request's own key, so the authority's certificate does not verify the
  // result. Both ways use the same database and serial file.
  if (options.selfSigned) {
    sign.insert(sign.end(), {"-selfsign", "-keyfile", issued.keyFile});
  } else {
    sign.insert(sign.end(), {"-cert", _caFile, "-keyfile", _dir / "ca.key"});
  }
  openssl(sign);

  // The digest covers the DER form of the public key, not the certificate, so names and dates do
  // not affect the pin. The file arrives as $1, with "sh" filling $0, which spares quoting its
  // path.
  const std::string pinOfKey =
      "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
      "openssl dgst -sha256 -binary | base64";
  const RunResult pin = run({"sh", "-c", pinOfKey, "sh", issued.certFile}, Environment());
  if (!pin.exitedWith(0)) throw std::runtime_error("openssl failed: " + pin.err);
  // Cuts the line feed that base64 adds; a 32-byte digest encodes to 44 characters, so there is
  // one line.
  issued.pin = "sha256//" + pin.out.substr(0, pin.out.find('\n'));
  ::chmod(issued.certFile.c_str(), 0644);
  return issued;
}

}  // namespace quorvane::testsupport
