// The IRIS queue connection against the local stand-in (scripts/services
// start iris): closing a connection does not wait for its token's renewal,
// and the bodies it holds unsettled stay within their byte bound.
//
// A Proton container does not stop while a scheduled task is pending, so a
// connection whose token renewal was such a task, an hour away, took that
// hour to close (the iris command then ignored SIGTERM, and a reconnection
// after a lost connection stalled); the renewal now runs on a thread of the
// connection's own. Each case opens a connection with a token of IRIS's lifetime
// (3599 s: renewed after 48 minutes) on a queue of its own, ends it one way,
// and waits (bounded far below the renewal) for Close to return.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "iris/queue_connection.h"
#include "support/services.h"

namespace voltarine::iris {
namespace {

constexpr auto kCloseBound = std::chrono::seconds(60);

std::string RandomHex() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// POSTs JSON to the stand-in's admin API; the HTTP status (0: no answer).
long PostJson(const std::string& url, const std::string& json) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// GETs JSON from the stand-in's admin API; null when there is no answer.
nlohmann::json GetJson(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  const bool answered = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  if (!answered) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

// The test CA: VOLTARINE_TEST_CA, or where scripts/lib/test-pki keeps it
// when only the stand-in was started.
std::string TestCa(const std::string& secretFile) {
  std::string ca = testing::EnvOrEmpty("VOLTARINE_TEST_CA");
  if (!ca.empty()) return ca;
  return (std::filesystem::path(secretFile).parent_path().parent_path() / "activemq" / "tls" / "ca.pem").string();
}

enum class Ending { kCloseWhileOpen, kCloseAfterNextHandsOutAMessage };

class QueueConnectionCloseTest : public ::testing::TestWithParam<Ending> {};

TEST_P(QueueConnectionCloseTest, CloseDoesNotWaitForTheTokenRenewal) {
  VOLTARINE_SERVICE_VAR(admin, "VOLTARINE_IRIS_ADMIN_URL");
  VOLTARINE_SERVICE_VAR(tokenUrl, "VOLTARINE_IRIS_TOKEN_URL");
  VOLTARINE_SERVICE_VAR(secretFile, "VOLTARINE_IRIS_SECRET_FILE");
  VOLTARINE_SERVICE_VAR(port, "VOLTARINE_IRIS_AMQP_PORT");
  ASSERT_EQ(setenv("SSL_CERT_FILE", TestCa(secretFile).c_str(), 1), 0);

  const std::string tag = RandomHex();
  QueueSettings settings;
  settings.amqpHost = "127.0.0.1";
  settings.amqpPort = static_cast<std::uint16_t>(std::stoi(port));
  settings.queue = "close-" + tag;
  settings.token = TokenRequest{.url = tokenUrl, .clientId = "client-" + tag, .secret = "secret-" + tag};
  ASSERT_EQ(PostJson(admin + "/queues", R"({"queue":")" + settings.queue + R"(","client_id":")" +
                                            settings.token.clientId + R"(","secret":")" + settings.token.secret +
                                            R"(","token_lifetime":3599})"),
            200);

  Result<std::unique_ptr<QueueConnection>> opened = QueueConnection::Open(settings);
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<QueueConnection> connection = std::move(*opened);
  if (GetParam() == Ending::kCloseAfterNextHandsOutAMessage) {
    ASSERT_EQ(PostJson(admin + "/queues/" + settings.queue + "/messages",
                       R"([{"subject":"FREQ","message_id":"m-1","body":"[]"}])"),
              200);
    std::shared_ptr<const QueueMessage> message = connection->Next(std::stop_token());
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->error) << message->error->text();
    message->Complete();
  }

  auto closed = std::async(std::launch::async, [&] { connection->Close(); });
  const bool returned = closed.wait_for(kCloseBound) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close did not return within " << kCloseBound.count() << " s";
  closed.wait();  // with the fault, about 48 minutes (the test's own timeout ends it first)
}

INSTANTIATE_TEST_SUITE_P(Endings, QueueConnectionCloseTest,
                         ::testing::Values(Ending::kCloseWhileOpen, Ending::kCloseAfterNextHandsOutAMessage),
                         [](const auto& info) {
                           return info.param == Ending::kCloseWhileOpen ? std::string("WhileOpen")
                                                                        : std::string("AfterAMessage");
                         });

TEST(PutTokenRefusal, OnlyARefusalOfTheCredentialsIsTheOperatorsToMend) {
  struct Case {
    std::int64_t status;
    const char* description;
    ErrorKind kind;
  };
  const Case cases[] = {
      {401, "ExpiredToken: The token is expired. Expiration time: '2026-12-18 00:00:00Z'", ErrorKind::kLostConnection},
      {401, "InvalidSignature: The token has an invalid signature.", ErrorKind::kConfiguration},
      {403, "Unauthorized access. 'Listen' claim(s) are required", ErrorKind::kConfiguration},
      {500, "The service was unable to process the request", ErrorKind::kUnspecified},
  };
  for (const Case& c : cases) EXPECT_EQ(PutTokenRefusalKind(c.status, c.description), c.kind) << c.description;
}

// The bodies held unsettled are bounded by bytes, not only counted: the
// connection is given a bound (heldBodyBytes) and a queue of bodies of one
// size, published before it connects, and takes them one at a time. Each
// time a message is handed out, the stand-in's count of messages sent and
// not yet settled (locked) is at most what the bound allows: as many bodies
// as fit in it, and one when a single body is larger. With credit counted by
// messages alone, the first delivery brings every message at once (credit
// 20). Every message still comes.
struct HeldCase {
  const char* name;
  int bodies;
  std::size_t bodyBytes;
  std::size_t bound;
};

class QueueConnectionHeldBytesTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(QueueConnectionHeldBytesTest, BodiesHeldUnsettledStayWithinTheirByteBound) {
  VOLTARINE_SERVICE_VAR(admin, "VOLTARINE_IRIS_ADMIN_URL");
  VOLTARINE_SERVICE_VAR(tokenUrl, "VOLTARINE_IRIS_TOKEN_URL");
  VOLTARINE_SERVICE_VAR(secretFile, "VOLTARINE_IRIS_SECRET_FILE");
  VOLTARINE_SERVICE_VAR(port, "VOLTARINE_IRIS_AMQP_PORT");
  ASSERT_EQ(setenv("SSL_CERT_FILE", TestCa(secretFile).c_str(), 1), 0);
  const HeldCase& c = GetParam();
  const std::size_t mostHeld = std::max<std::size_t>(1, c.bound / c.bodyBytes);

  const std::string tag = RandomHex();
  QueueSettings settings;
  settings.amqpHost = "127.0.0.1";
  settings.amqpPort = static_cast<std::uint16_t>(std::stoi(port));
  settings.queue = "held-" + tag;
  settings.token = TokenRequest{.url = tokenUrl, .clientId = "client-" + tag, .secret = "secret-" + tag};
  settings.heldBodyBytes = c.bound;
  ASSERT_EQ(PostJson(admin + "/queues", R"({"queue":")" + settings.queue + R"(","client_id":")" +
                                            settings.token.clientId + R"(","secret":")" + settings.token.secret +
                                            R"("})"),
            200);
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < c.bodies; ++i) {
    messages.push_back({{"subject", "FREQ"}, {"message_id", "m-" + std::to_string(i)},
                        {"body", std::string(c.bodyBytes, static_cast<char>('a' + i % 26))}});
  }
  ASSERT_EQ(PostJson(admin + "/queues/" + settings.queue + "/messages", messages.dump()), 200);

  Result<std::unique_ptr<QueueConnection>> opened = QueueConnection::Open(settings);
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<QueueConnection> connection = std::move(*opened);
  for (int i = 0; i < c.bodies; ++i) {
    std::shared_ptr<const QueueMessage> message = connection->Next(std::stop_token());
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->error) << message->error->text();
    EXPECT_GE(message->body.size(), c.bodyBytes);  // as the stand-in sends it (string-wrapped)
    const nlohmann::json status = GetJson(admin + "/queues/" + settings.queue);
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_LE(status.value("locked", 0), static_cast<int>(mostHeld))
        << "message " << i + 1 << " of " << c.bodies << ": " << status.dump();
    message->Complete();
  }
  connection->Close();
}

INSTANTIATE_TEST_SUITE_P(Bodies, QueueConnectionHeldBytesTest,
                         ::testing::Values(HeldCase{"SeveralFitTheBound", 6, 300 * 1024, 1024 * 1024},
                                           HeldCase{"EachLargerThanTheBound", 3, 1536 * 1024, 1024 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voltarine::iris
