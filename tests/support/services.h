// Test support: where the local services are, and temporary folders.
//
// scripts/services writes the services' coordinates as VOLTARINE_* variables
// and scripts/test exports them. A test that needs a service reads its
// variable through VOLTARINE_SERVICE_VAR: when it is missing the test is
// skipped, unless VOLTARINE_REQUIRE_SERVICES is set (as scripts/test and CI
// do), where a missing service is a failure.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace voltarine::testing {

inline std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("voltarine-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace voltarine::testing

// std::string var = value of the environment variable name, or skip/fail.
#define VOLTARINE_SERVICE_VAR(var, name)                                              \
  std::string var = ::voltarine::testing::EnvOrEmpty(name);                           \
  if (var.empty()) {                                                                  \
    if (!::voltarine::testing::EnvOrEmpty("VOLTARINE_REQUIRE_SERVICES").empty()) {    \
      FAIL() << name << " is not set: start the services with scripts/services start"; \
    }                                                                                 \
    GTEST_SKIP() << name << " is not set: run scripts/services start";                \
  }
