// Test support: a throwaway test CA and a server certificate for 127.0.0.1
// and localhost, made with the openssl tool in a folder the test owns, for
// the scripted HTTPS peers on loopback. A client trusts the CA through
// SSL_CERT_FILE, as OpenSSL reads it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace voltarine::testing {

// Writes ca.pem, ca.key, server.pem and server.key into dir; false when the
// openssl tool failed.
inline bool MakeCertificates(const std::filesystem::path& dir) {
  std::string d = dir.string();
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=Voltarine Test CA' && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace voltarine::testing
