// The archive client against the IRIS Archive stand-in
// (tests/support/archive_standin.py, started by scripts/services): every
// page of both listings walked, markers and empty pages included, and every
// file downloaded through busy answers, cut bodies and files deleted
// between listing and download.
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_client.h"
#include "archive/download_pool.h"
#include "http/client.h"
#include "support/services.h"

namespace voltarine::archive {
namespace {

struct StoredFile {
  std::string body;
  std::uint64_t size = 0;
  nlohmann::json tags;
};

class ArchiveStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    url_ = testing::EnvOrEmpty("VOLTARINE_ARCHIVE_URL");
    admin_ = testing::EnvOrEmpty("VOLTARINE_ARCHIVE_ADMIN_URL");
    if (url_.empty() || admin_.empty()) {
      if (!testing::EnvOrEmpty("VOLTARINE_REQUIRE_SERVICES").empty()) {
        FAIL() << "VOLTARINE_ARCHIVE_URL is not set: start the services with scripts/services start";
      }
      GTEST_SKIP() << "VOLTARINE_ARCHIVE_URL is not set: run scripts/services start";
    }
    // The stand-in's certificate comes from the services' test CA.
    if (std::string ca = testing::EnvOrEmpty("VOLTARINE_TEST_CA"); !ca.empty()) setenv("SSL_CERT_FILE", ca.c_str(), 1);
    Admin("POST", "/reset", {{"blobs", true}});
    Admin("POST", "/seed", {{"days", 2}, {"start", "2024-06-01"}, {"files_per_day", 4},
                            {"datasets", {"FREQ", "BOALF", "MID"}}});
    Admin("POST", "/settings", {{"page_size", 3}});
  }
  void TearDown() override {
    if (!admin_.empty()) Admin("POST", "/reset", nlohmann::json::object());
  }

  nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
    Result<http::Response> reply =
        http::Fetch(http::Request{.url = admin_ + path, .method = method, .body = body.dump(),
                                  .headers = {{"Content-Type", "application/json"}}, .maxBody = 64 << 20});
    EXPECT_TRUE(reply) << reply.error().text();
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << path << ": " << reply->body;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  // The stand-in's own record of the files, by name.
  std::map<std::string, StoredFile> Files(const std::string& query) {
    std::map<std::string, StoredFile> files;
    for (const auto& f : Admin("GET", "/files?limit=1000&" + query, nullptr)) {
      files[f["name"]] = StoredFile{f["body"], f["size"], f["tags"]};
    }
    return files;
  }

  ArchiveOptions Options() const {
    return ArchiveOptions{.url = url_,
                          .retry = RetryPolicy{.attempts = 4, .firstBackoff = std::chrono::milliseconds(20),
                                               .maxBackoff = std::chrono::milliseconds(100),
                                               .maxRetryAfter = std::chrono::seconds(1)}};
  }

  std::string url_, admin_;
};

// Every blob of a listing, page after page.
template <typename NextPage>
Result<std::vector<BlobEntry>> Walk(NextPage next, int& pages) {
  std::vector<BlobEntry> all;
  std::string marker;
  do {
    Result<ListingPage> page = next(marker);
    if (!page) return std::unexpected(page.error());
    ++pages;
    all.insert(all.end(), page->blobs.begin(), page->blobs.end());
    marker = page->nextMarker;
  } while (!marker.empty());
  return all;
}

TEST_F(ArchiveStandInTest, ListingsGiveEveryBlobOfEveryPage) {
  Result<ArchiveClient> client = ArchiveClient::Open(Options());
  ASSERT_TRUE(client) << client.error().text();
  Admin("POST", "/faults", {{"kind", "empty"}, {"count", 2}});
  Admin("POST", "/faults", {{"kind", "busy"}, {"count", 1}, {"retry_after", 1}, {"ops", {"find"}}});

  const UploadWindow firstDay{.from = "2024-06-01T00:00:00Z", .before = "2024-06-02T00:00:00Z"};
  struct Case {
    const char* what;
    std::function<Result<ListingPage>(const std::string&)> page;
    std::string adminQuery;
    bool sized;
  };
  const Case cases[] = {
      {"List Blobs of one dataset", [&](const std::string& m) { return client->ListBlobs("BOALF", m); },
       "prefix=data/BOALF/", true},
      {"Find Blobs by Tags, one dataset, one day",
       [&](const std::string& m) { return client->FindBlobs(firstDay, "FREQ", m); },
       "where=" + http::PercentEncoded(TagQuery(firstDay, "FREQ")), false},
      {"Find Blobs by Tags, every dataset, one day",
       [&](const std::string& m) { return client->FindBlobs(firstDay, "", m); },
       "where=" + http::PercentEncoded(TagQuery(firstDay, "")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pages = 0;
    Result<std::vector<BlobEntry>> listed = Walk(c.page, pages);
    ASSERT_TRUE(listed) << listed.error().text();
    const std::map<std::string, StoredFile> expected = Files(c.adminQuery);
    ASSERT_FALSE(expected.empty());
    EXPECT_GT(pages, 1);
    std::set<std::string> names;
    for (const BlobEntry& blob : *listed) {
      ASSERT_TRUE(names.insert(blob.name).second) << blob.name << " listed twice";
      ASSERT_TRUE(expected.contains(blob.name)) << blob.name;
      const StoredFile& file = expected.at(blob.name);
      EXPECT_EQ(blob.dataset, file.tags["Dataset"]);
      EXPECT_EQ(blob.fileName, blob.name.substr(blob.name.rfind('/') + 1));
      EXPECT_EQ(blob.uploadTime, file.tags["UploadTime"].get<std::string>());
      if (c.sized) {
        EXPECT_EQ(blob.size, file.size);
        EXPECT_EQ(blob.timestamp, file.tags["Timestamp"].get<std::string>());
      }
    }
    EXPECT_EQ(names.size(), expected.size());
  }
}

TEST_F(ArchiveStandInTest, DownloadsComeWholeThroughFailuresAndAVanishedFileIsNotFound) {
  Result<ArchiveClient> lister = ArchiveClient::Open(Options());
  ASSERT_TRUE(lister) << lister.error().text();
  Admin("POST", "/faults", {{"kind", "vanish"}, {"count", 1}});
  int pages = 0;
  Result<std::vector<BlobEntry>> listed = Walk([&](const std::string& m) { return lister->ListBlobs("MID", m); }, pages);
  ASSERT_TRUE(listed) << listed.error().text();
  const std::map<std::string, StoredFile> stored = Files("prefix=data/MID/");
  ASSERT_EQ(stored.size() + 1, listed->size());  // one vanished once listed

  Admin("POST", "/faults", {{"kind", "busy"}, {"count", 2}, {"retry_after", 1}, {"ops", {"get"}}});
  std::stop_source stop;
  Result<std::unique_ptr<DownloadPool>> pool = DownloadPool::Start(Options(), 3, stop.get_token());
  ASSERT_TRUE(pool) << pool.error().text();
  std::jthread submitter([&] {
    for (const BlobEntry& blob : *listed) {
      if (!(*pool)->Submit(blob)) return;
    }
    (*pool)->Close();
  });
  std::map<std::string, std::string> got;
  int notFound = 0;
  while (std::optional<Download> done = (*pool)->Next()) {
    if (done->body) {
      got[done->blob.name] = *done->body;
    } else {
      EXPECT_EQ(done->body.error().kind(), ErrorKind::kNotFound) << done->body.error().text();
      EXPECT_NE(done->body.error().text().find("BlobNotFound"), std::string::npos) << done->body.error().text();
      EXPECT_FALSE(stored.contains(done->blob.name));
      ++notFound;
    }
  }
  EXPECT_EQ(notFound, 1);
  ASSERT_EQ(got.size(), stored.size());
  for (const auto& [name, file] : stored) EXPECT_EQ(got[name], file.body) << name;

  // A download cut short asks for the rest with Range.
  Admin("POST", "/reset", nlohmann::json::object());  // the faults and the request log, not the blobs
  Admin("POST", "/faults", {{"kind", "cut"}, {"count", 1}});
  const auto& [name, file] = *stored.begin();
  Result<std::string> body = lister->Download(name);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, file.body);
  const nlohmann::json requests = Admin("GET", "/requests", nullptr);
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["faults"], nlohmann::json::array({"cut"})) << requests.dump();
  EXPECT_FALSE(requests[0]["headers"].contains("range")) << requests.dump();
  EXPECT_EQ(requests[1]["status"], 206) << requests.dump();
  EXPECT_EQ(requests[1]["headers"]["range"], fmt::format("bytes={}-", file.size / 2)) << requests.dump();
}

}  // namespace
}  // namespace voltarine::archive
