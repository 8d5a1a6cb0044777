// A test whose peer is the scripted HTTPS server of tests/updates on
// loopback, with a test CA made once for the suite: SSL_CERT_FILE trusts it
// while each test runs, and nothing goes through a proxy.
#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/test_certificates.h"
#include "updates/update_server.h"

namespace voltarine::testing {

class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    ASSERT_TRUE(MakeCertificates(certs_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("SSL_CERT_FILE", (certs_->path() / "ca.pem").c_str(), 1);
    server_ = std::make_unique<UpdateServer>((certs_->path() / "server.pem").string(),
                                             (certs_->path() / "server.key").string());
    ASSERT_TRUE(server_->ready());
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static inline TempDir* certs_ = nullptr;
  std::unique_ptr<UpdateServer> server_;
};

}  // namespace voltarine::testing
