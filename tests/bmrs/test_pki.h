// A throwaway certificate authority and a server certificate it signs, made
// in memory for the scripted TLS peer of the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace voltarine::bmrs::testing {

struct TestPki {
  std::string caPem;    // the CA certificate
  std::string certPem;  // the server certificate, signed by the CA
  std::string keyPem;   // the server's private key
};

// A new CA and a server certificate naming these DNS names and IP addresses
// (as subjectAltName; the first DNS name is also the common name).
TestPki MakeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);

// Writes text to a file and returns its path.
std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace voltarine::bmrs::testing
