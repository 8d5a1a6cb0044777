// The update check and download against the scripted application service on
// loopback: the requests sent, the replies understood, the file written.
#include "updates/update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "updates/http_client.h"
#include "support/test_certificates.h"
#include "updates/update_server.h"

namespace voltarine::updates {
namespace {

namespace fs = std::filesystem;
using testing::DownloadTarget;
using testing::QueryTarget;

// Calls the version query, the download and the redirect path decoder directly, against a server
// whose replies each test scripts. A query gives the version on offer, an empty text when the
// running one is current, or an error; a download writes voltarine_v<version> into the working
// directory and returns instructions for the operator. Many tests also look at the server's
// request log and the folder, because what was not sent or written matters as much as the result.
// The certificate test starts its own TLS server and changes the process environment.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test runs in a folder of its own, as the working directory.
class UpdateCheck : public testing::UpdateServiceTest {
 protected:

  // The order of a directory listing is unspecified, so compare the result with at most one name
  // unless it is sorted first.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cwd.path())) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(UpdateCheck, LatestVersionReplies) {
  struct Case {
    int status;
    std::string body;
    std::string running;
    // An empty text means that no update is offered.
    Result<std::string> expected;
  };
  // The release candidate 1.2.3-rc.1 is offered to a running 1.2.3, although semantic versioning
  // ranks it lower. A reply without a name fails like an empty version, with the number parser's
  // message. The 500 reply carries a usable name and is still an error, so the status decides
  // before the body does.
  const Case cases[] = {
      {200, R"({"name":"1.2.3"})", "1.2.3", ""},
      {200, R"({"name":"1.3.0","id":7,"notes":"x"})", "1.2.3", "1.3.0"},
      {200, R"({"name":"1.2.3-rc.1"})", "1.2.3", "1.2.3-rc.1"},
      {200, R"({"name":"0.0.1"})", "0.0.1-beta.4", "0.0.1"},
      {200, R"({"name":"0.0.1-beta.4"})", "0.0.1-beta.4", ""},
      {200, R"({"version":"1.3.0"})", "1.2.3", Fail("strconv.ParseInt: parsing \"\": invalid syntax")},
      {200, R"({"name":"1.3"})", "1.2.3", Fail("invalid version \"1.3\": expected three numbers (major.minor.patch)")},
      {200, R"({"name":5})", "1.2.3", Fail("the latest version reply's name is not a text")},
      {200, R"(["1.3.0"])", "1.2.3", Fail("the latest version reply is not a JSON object: array")},
      {404, "gone", "1.2.3", Fail("latest version check failed with status code: 404")},
      {500, R"({"name":"9.0.0"})", "1.2.3", Fail("latest version check failed with status code: 500")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Route(QueryTarget("Voltarine"), c.status, c.body);
    auto got = GetLatestUpdateVersion(server.BaseUrl(), c.running, "Voltarine");
    // Once both sides are known to agree on success, the branches below can read the value or the
    // error of each.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : got.error().text());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().text(), c.expected.error().text());
    }
  }
  // One request for each case: failed replies are not tried again.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
  EXPECT_EQ(server.Requests().front(), QueryTarget("Voltarine"));
}

TEST_F(UpdateCheck, NotJsonGivesTheDecodersError) {
  server.Route(QueryTarget("Voltarine"), 200, "<html>maintenance</html>");
  auto got = GetLatestUpdateVersion(server.BaseUrl(), "1.2.3", "Voltarine");
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message is the JSON library's own
  // wording and is left open.
  EXPECT_EQ(got.error().text().rfind("[json.exception.parse_error", 0), 0u) << got.error().text();
}

TEST_F(UpdateCheck, QueryFollowsRedirects) {
  server.Route(QueryTarget("Voltarine"), 302, "", {{"Location", "/moved/latest?x=1"}});
  server.Route("/moved/latest?x=1", 200, R"({"name":"2.0.0"})");
  auto got = GetLatestUpdateVersion(server.BaseUrl(), "1.2.3", "Voltarine");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "2.0.0");
}

TEST_F(UpdateCheck, ServiceDownIsATransportError) {
  std::string base = testing::DeadServiceUrl();
  auto got = GetLatestUpdateVersion(base, "1.2.3", "Voltarine");
  ASSERT_FALSE(got.has_value());
  std::string prefix = "Get \"" + base + QueryTarget("Voltarine") + "\": ";
  EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
  // Something must follow the prefix, namely the cause, whose wording is left open.
  EXPECT_GT(got.error().text().size(), prefix.size());
}

TEST_F(UpdateCheck, DownloadWritesTheReleaseAndExplains) {
  std::string program(70000, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, as 7
  // is odd. NUL, CR and LF therefore occur in the data, and a copy that stopped at NUL or
  // translated line ends would differ.
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7);
  server.Route(DownloadTarget("Voltarine"), 200, program);
  auto message = DownloadLatestUpdate(server.BaseUrl(), "1.4.0", "Voltarine");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(*message,
            "Successfully downloaded version 1.4.0 to this folder.\n"
            "- Delete 'voltarine'\n"
            "- Rename 'voltarine_v1.4.0' to 'voltarine'\n"
            "then run the app as usual\n");
  EXPECT_EQ(ReadFile(cwd.path() / "voltarine_v1.4.0"), program);

  // Read and write for everyone, as far as the umask lets it.
  mode_t mask = umask(0);
  // The umask can be read only by setting it, so the old value is put back at once; it applies to
  // the whole process.
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((cwd.path() / "voltarine_v1.4.0").c_str(), &st), 0);
  // With a umask of 022 this is 0644. No execute bit is set.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(UpdateCheck, FailedDownloadLeavesAnEmptyFile) {
  { std::ofstream(cwd.path() / "voltarine_v1.3.0") << "an older attempt"; }
  // The older file has content, so a size of 0 afterwards shows both that it was truncated and
  // that the error page was not saved.
  server.Route(DownloadTarget("Voltarine"), 500, "internal error page");
  auto message = DownloadLatestUpdate(server.BaseUrl(), "1.3.0", "Voltarine");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text(), "1.3.0 update download failed with status code 500");
  ASSERT_TRUE(fs::exists(cwd.path() / "voltarine_v1.3.0"));
  EXPECT_EQ(fs::file_size(cwd.path() / "voltarine_v1.3.0"), 0u);
}

TEST_F(UpdateCheck, DownloadRedirectSendsTheDecodedPathAndTheQueryAsItStands) {
  // In the path %2B becomes +, %5F becomes _ and %3B becomes ;, while the query keeps its %2F and
  // %7E. The next route is registered in that decoded form, so a path sent undecoded would not
  // match it.
  server.Route(DownloadTarget("Voltarine"), 302, "moved",
               {{"Location", "/files/release%2Bbuild/voltarine%5Fv1.3.0%3Bx?token=a%2Fb&sig=%7E1"}});
  // Second hop absolute, to another path.
  server.Route("/files/release+build/voltarine_v1.3.0;x?token=a%2Fb&sig=%7E1", 307, "",
               {{"Location", server.BaseUrl() + "/cdn/%41pp%2Fv1?k=%2B"}});
  // %41 decodes to A and %2F to a slash, which gives /cdn/App/v1; the query's %2B stays.
  server.Route("/cdn/App/v1?k=%2B", 200, "redirected program");
  auto message = DownloadLatestUpdate(server.BaseUrl(), "1.3.0", "Voltarine");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  // The first reply's body, "moved", must not end up in the file.
  EXPECT_EQ(ReadFile(cwd.path() / "voltarine_v1.3.0"), "redirected program");
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{
                                   DownloadTarget("Voltarine"),
                                   "/files/release+build/voltarine_v1.3.0;x?token=a%2Fb&sig=%7E1",
                                   "/cdn/App/v1?k=%2B",
                               }));
}

TEST_F(UpdateCheck, DownloadRedirectsAreBounded) {
  server.Route(DownloadTarget("Voltarine"), 302, "", {{"Location", "/loop"}});
  server.Route("/loop", 302, "", {{"Location", "/loop"}});
  auto message = DownloadLatestUpdate(server.BaseUrl(), "1.3.0", "Voltarine");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text(), "Get \"" + server.BaseUrl() + "/loop\": stopped after 10 redirects");
  // The first request plus ten followed redirects; the redirect in the eleventh reply is the one
  // refused.
  EXPECT_EQ(server.Requests().size(), 11u);
  EXPECT_EQ(fs::file_size(cwd.path() / "voltarine_v1.3.0"), 0u);
}

TEST_F(UpdateCheck, RedirectToAPathThatCannotBeSentIsRefused) {
  // Decoded, this path holds a space and a line break, which would cut the request line short and
  // start a header of its own.
  server.Route(DownloadTarget("Voltarine"), 302, "", {{"Location", "/a%20b%0D%0AX-Injected:%201"}});
  auto message = DownloadLatestUpdate(server.BaseUrl(), "1.3.0", "Voltarine");
  ASSERT_FALSE(message.has_value());
  EXPECT_NE(message.error().text().find("cannot be sent in a request"), std::string::npos)
      << message.error().text();
  // Just the first request went out; the redirect was refused before a second was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(UpdateCheck, VersionTextThatIsNotAFileNameIsRefused) {
  server.Route(DownloadTarget("Voltarine"), 200, "payload");
  // "1..2.4" consists of permitted characters but is refused for its double dot. The last entry
  // gives its length, 7, so that the NUL and the x after it are part of the text.
  const std::string versions[] = {"1.2.4./../../evil", "../1.2.4", "1.2.4/x", "1.2.4\\x", "", "1..2.4",
                                  "1.2.4 x", "1.2.4\n", std::string("1.2.4\0x", 7)};
  for (const std::string& version : versions) {
    SCOPED_TRACE(version);
    auto message = DownloadLatestUpdate(server.BaseUrl(), version, "Voltarine");
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().text(),
              fmt::format("refusing the update: version \"{}\" is not a valid release number for a file name",
                          version));
  }
  // The refusal comes before the file is created and before the service is contacted.
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(server.Requests().empty());
  // Letters, digits, '.', '+' and '-' are fine.
  auto fine = DownloadLatestUpdate(server.BaseUrl(), "1.2.4-rc.1+build7", "Voltarine");
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
  EXPECT_EQ(Files(), std::vector<std::string>{"voltarine_v1.2.4-rc.1+build7"});
}

TEST_F(UpdateCheck, UncreatableFileIsAnError) {
  fs::create_directory(cwd.path() / "voltarine_v1.3.0");  // a folder in the way
  auto message = DownloadLatestUpdate(server.BaseUrl(), "1.3.0", "Voltarine");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text(), "open voltarine_v1.3.0: Is a directory");
  // The output file is opened before the download is requested, so when that fails nothing is
  // sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(UpdateCheckTls, TrustComesFromOpenSslDefaultPaths) {
  testing::TempDir certs;
  ASSERT_TRUE(testing::MakeCertificates(certs.path()));
  // This test does not use the fixture, so it keeps loopback requests away from any configured
  // proxy itself.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testing::UpdateServer server((certs.path() / "server.pem").string(), (certs.path() / "server.key").string());
  ASSERT_TRUE(server.ready());
  server.Route(QueryTarget("Voltarine"), 200, R"({"name":"1.3.0"})");

  // Not trusted: the test CA is nowhere in the default trust.
  unsetenv("SSL_CERT_FILE");
  // Asking without trust first and with it afterwards also shows that the trust is not fixed by
  // the first request in the process.
  auto untrusted = GetLatestUpdateVersion(server.BaseUrl(), "1.2.3", "Voltarine");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();

  // Trusted through SSL_CERT_FILE, as OpenSSL reads it.
  setenv("SSL_CERT_FILE", (certs.path() / "ca.pem").c_str(), 1);
  auto trusted = GetLatestUpdateVersion(server.BaseUrl(), "1.2.3", "Voltarine");
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
  EXPECT_EQ(*trusted, "1.3.0");
}

TEST(RedirectPath, DecodesEscapesAndRefusesUnsendableBytes) {
  EXPECT_EQ(DecodeRedirectPath("/a%2Fb%2bc%7e").value(), "/a/b+c~");
  EXPECT_EQ(DecodeRedirectPath("/plain/path").value(), "/plain/path");
  // Decoding happens once: the resulting % does not start another escape.
  EXPECT_EQ(DecodeRedirectPath("/%25").value(), "/%");
  // The first three are malformed escapes: cut short, not hex, and empty. The others decode
  // properly, but to a space, a line feed, # and DEL, which are refused in a request path.
  for (const char* bad : {"/a%2", "/a%zz", "/%", "/a%20b", "/a%0Ab", "/a%23b", "/a%7Fb"}) {
    EXPECT_FALSE(DecodeRedirectPath(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace voltarine::updates
