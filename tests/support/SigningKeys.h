// Publisher key pairs made at run time for the tests of signed releases
// (no private key is ever committed), and signing with scripts/sign-release.
// Needs the openssl command.
#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// A self-signed certificate and its key (PEM files) in a folder of their own.
class SigningKeys {
 public:
  explicit SigningKeys(const std::string& commonName = "WM Freight Exchange test publisher") {
    const ProgramResult r =
        RunProgram("/usr/bin/openssl",
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", Key(), "-out", Certificate(), "-subj", "/CN=" + commonName, "-days", "2"});
    if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
  }
  std::string Key() const { return dir_.File("key.pem"); }
  std::string Certificate() const { return dir_.File("cert.pem"); }

  // Signs File in place with scripts/sign-release; the script's result.
  ProgramResult Sign(const std::string& file) const { return SignWith(Key(), Certificate(), file); }

  static ProgramResult SignWith(const std::string& key, const std::string& cert, const std::string& file) {
    const char* src = std::getenv("WMQPT_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/scripts/sign-release";
    return RunProgram("/bin/bash", {script, key, cert, file});
  }

 private:
  TempDir dir_{"wmqpt-keys"};
};

}  // namespace testsupport
