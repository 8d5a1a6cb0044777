// Downloads from a scripted HTTPS peer on loopback playing the archive:
// which failures are tried again (and how: a cut body resumed with Range, a
// Retry-After waited instead of the back-off), which are not, a stop ending
// a wait, and the pool's downloads at once.
#include "archive/download_pool.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_client.h"
#include "support/services.h"
#include "support/https_server_test.h"
#include "support/wait.h"
#include "updates/update_server.h"

namespace voltarine::archive {
namespace {

using Reply = testing::UpdateServer::Reply;
using std::chrono::milliseconds;

std::string AzureError(const std::string& code) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + code +
         "</Code><Message>As Azure says it.\nRequestId:1\nTime:t</Message></Error>";
}

const RetryPolicy kQuick{.attempts = 3, .firstBackoff = milliseconds(10), .maxBackoff = milliseconds(20),
                         .maxRetryAfter = std::chrono::seconds(5)};
// Its back-off is past any test's deadline: only a Retry-After (or a stop)
// lets a retry come in time.
const RetryPolicy kWaitsOnlyForRetryAfter{.attempts = 3, .firstBackoff = std::chrono::hours(1),
                                          .maxBackoff = std::chrono::hours(1),
                                          .maxRetryAfter = std::chrono::seconds(1)};

class ArchiveDownloadTest : public testing::HttpsServerTest {
 protected:

  ArchiveOptions Options(RetryPolicy retry) const {
    return ArchiveOptions{.url = server_->BaseUrl() + "/iris-archive", .retry = retry};
  }
  long RequestsFor(const std::string& target) const {
    const std::vector<std::string> requests = server_->Requests();
    return std::count(requests.begin(), requests.end(), target);
  }

};


TEST_F(ArchiveDownloadTest, FailuresWorthWaitingOutAreTriedAgainAndOthersAreNot) {
  const std::string file = R"([{"dataset":"FREQ","measurementTime":"2024-06-01T10:00:00Z","frequency":50.01}])";
  const Reply busy{.status = 503, .body = AzureError("ServerBusy"), .headers = {{"Retry-After", "1"}}};
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    RetryPolicy retry;
    std::uint64_t maxFileBytes;
    ErrorKind kind;        // of the failure, when the download fails
    std::string inError;   // in the failure's text
    long requests;
  };
  const std::uint64_t kAny = 1 << 20;
  const Case cases[] = {
      {"busy twice, Retry-After waited", {busy, busy, Reply{.body = file}}, kWaitsOnlyForRetryAfter, kAny,
       ErrorKind::kUnspecified, "", 3},
      {"cut short, the rest asked for with Range",
       {Reply{.body = file, .cut = 20, .ranges = true}, Reply{.body = file, .ranges = true}}, kQuick, kAny,
       ErrorKind::kUnspecified, "", 2},
      {"cut short twice, then a server that ignores ranges",
       {Reply{.body = file, .cut = 20, .ranges = true}, Reply{.body = file, .cut = 40, .ranges = true},
        Reply{.body = file}},
       kQuick, kAny, ErrorKind::kUnspecified, "", 3},
      {"a 500, then the file", {Reply{.status = 500, .body = "oops"}, Reply{.body = file}}, kQuick, kAny,
       ErrorKind::kUnspecified, "", 2},
      {"busy past the last attempt", {busy}, kQuick, kAny, ErrorKind::kLostConnection,
       "failed after 3 attempts: Get \"", 3},
      {"gone since it was listed", {Reply{.status = 404, .body = AzureError("BlobNotFound")}}, kQuick, kAny,
       ErrorKind::kNotFound, "HTTP status 404: BlobNotFound: As Azure says it.", 1},
      {"refused", {Reply{.status = 403, .body = AzureError("AuthorizationFailure")}}, kQuick, kAny,
       ErrorKind::kUnspecified, "HTTP status 403: AuthorizationFailure", 1},
      {"past the bound on a file", {Reply{.body = file}}, kQuick, 10, ErrorKind::kTooLarge, "larger than 10 bytes",
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "data/FREQ/FREQ_20240601100" + std::to_string(n++) + "_x.json";
    const std::string target = "/iris-archive/" + name;
    server_->RouteReplies(target, c.replies);
    ArchiveOptions options = Options(c.retry);
    options.maxFileBytes = c.maxFileBytes;
    Result<ArchiveClient> client = ArchiveClient::Open(options);
    ASSERT_TRUE(client) << client.error().text();
    Result<std::string> body = client->Download(name);
    if (c.inError.empty()) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(*body, file);
    } else {
      ASSERT_FALSE(body) << *body;
      EXPECT_EQ(body.error().kind(), c.kind) << body.error().text();
      EXPECT_NE(body.error().text().find(c.inError), std::string::npos) << body.error().text();
    }
    EXPECT_EQ(RequestsFor(target), c.requests);
  }
}

TEST_F(ArchiveDownloadTest, AStopEndsTheWaitBeforeARetry) {
  const std::string target = "/iris-archive/data/FREQ/f.json";
  server_->RouteReplies(target, {Reply{.status = 503, .body = AzureError("ServerBusy")}});
  std::stop_source stop;
  Result<ArchiveClient> client = ArchiveClient::Open(Options(kWaitsOnlyForRetryAfter), stop.get_token());
  ASSERT_TRUE(client) << client.error().text();
  std::jthread stopper([&] {
    if (testing::WaitUntil([&] { return RequestsFor(target) == 1; })) stop.request_stop();
  });
  Result<std::string> body = client->Download("data/FREQ/f.json");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::kLostConnection);
  EXPECT_NE(body.error().text().find("stopped while waiting to try again"), std::string::npos) << body.error().text();
  EXPECT_EQ(RequestsFor(target), 1);
}

TEST_F(ArchiveDownloadTest, ThePoolDownloadsEachSubmittedBlobOnce) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "data/BOD/BOD_2024060110" + std::to_string(10 + i) + "_x.json";
    files[name] = "[{\"n\":" + std::to_string(i) + "}]";
    // Every third one is busy once first.
    std::vector<Reply> replies;
    if (i % 3 == 0) replies.push_back(Reply{.status = 503, .body = AzureError("ServerBusy")});
    replies.push_back(Reply{.body = files[name]});
    server_->RouteReplies("/iris-archive/" + name, replies);
  }
  const std::string gone = "data/BOD/BOD_202406011100_gone.json";  // no route: 404

  std::stop_source stop;
  Result<std::unique_ptr<DownloadPool>> pool = DownloadPool::Start(Options(kQuick), 3, stop.get_token());
  ASSERT_TRUE(pool) << pool.error().text();
  std::jthread lister([&] {
    for (const auto& [name, body] : files) {
      if (!(*pool)->Submit(BlobEntry{.name = name, .dataset = "BOD", .fileName = name.substr(9)})) return;
    }
    if ((*pool)->Submit(BlobEntry{.name = gone, .dataset = "BOD", .fileName = gone.substr(9)})) (*pool)->Close();
  });
  std::map<std::string, std::string> got;
  std::set<std::string> notFound;
  while (std::optional<Download> done = (*pool)->Next()) {
    if (done->body) {
      EXPECT_TRUE(got.emplace(done->blob.name, *done->body).second) << done->blob.name << " twice";
    } else {
      EXPECT_EQ(done->body.error().kind(), ErrorKind::kNotFound) << done->body.error().text();
      notFound.insert(done->blob.name);
    }
  }
  EXPECT_EQ(got, files);
  EXPECT_EQ(notFound, std::set<std::string>{gone});
}

}  // namespace
}  // namespace voltarine::archive
