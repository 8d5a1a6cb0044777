/*
 * Asks the application service for its latest release, compares it with the running version, and
 * either offers the download at a terminal or just logs the outcome. An attended start runs from
 * StartupChecks through the query and the question to the download; the unattended and the
 * periodic check share CheckAndLog and stop after the query. The default steps call one another
 * through the Replaceable variables defined near the end, so exchanging one step also changes what
 * the others run. Each entry point tests for an empty base address before a query is made.
 * Failures travel as Result or Status values.
 */
#include "updates/update_check.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/log.h"
#include "updates/console.h"
#include "updates/http_client.h"
#include "updates/version.h"

namespace voltarine::updates {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchitecture = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchitecture = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArchitecture = "386";
#elif defined(__arm__) || defined(_M_ARM)
constexpr const char* kArchitecture = "arm";
#else
#error "name this architecture for the application service's platform query"
#endif

#if defined(_WIN32)
constexpr const char* kOperatingSystem = "windows";
constexpr const char* kExecutableSuffix = ".exe";
#elif defined(__APPLE__)
constexpr const char* kOperatingSystem = "darwin";
constexpr const char* kExecutableSuffix = "";
#elif defined(__linux__)
constexpr const char* kOperatingSystem = "linux";
constexpr const char* kExecutableSuffix = "";
#else
#error "name this operating system for the application service's platform query"
#endif

// The query reply is a small JSON object; anything bigger is not one.
constexpr std::size_t kMaxQueryReply = 1 << 20;

// The service's version text becomes part of a file name: letters, digits,
// '.', '+' and '-' only, and no "..".
bool IsSafeVersionText(std::string_view text) {
  // The ".." test looks at the whole text because the loop below sees one character at a time and
  // accepts a dot. "1.2.3-beta.4" passes, "1..2" fails here, and "a/b" fails in the loop at the
  // slash.
  if (text.empty() || text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsAsciiDigit(c) || c == '.' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void LogNoUpdateServiceOnce() {
  // The flag is shared by the start-up and the periodic check, so a process that goes through both
  // still writes one line.
  static std::once_flag once;
  std::call_once(once, [] { LogLine("This build has no update service: checks for a new version are off"); });
}

std::string Endpoint(const std::string& baseUrl, const std::string& productName, std::string_view action) {
  // The format supplies the slash after baseUrl, so baseUrl is expected without one at its end.
  // The parts go in as they stand, with no escaping.
  return fmt::format("{}/product/versions/{}/{}/?{}", baseUrl, productName, action, PlatformQuery());
}

Result<std::string> defaultGetLatestUpdateVersion(const std::string& baseUrl, const std::string& version,
                                                  const std::string& productName) {
  auto reply = HttpGet(Endpoint(baseUrl, productName, "view-latest"), kMaxQueryReply);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return Failf("latest version check failed with status code: {}", reply->status);
  LatestVersion latest;
  // The JSON library reports malformed text by throwing; the handler turns that into an error
  // value like the other failures here.
  try {
    nlohmann::json doc = nlohmann::json::parse(reply->body);
    // On an array or a number, find would simply report the key as absent, so the shape is checked
    // first to get an error that names the real type.
    if (!doc.is_object()) return Failf("the latest version reply is not a JSON object: {}", doc.type_name());
    if (auto name = doc.find("name"); name != doc.end() && !name->is_null()) {
      if (!name->is_string()) return Fail("the latest version reply's name is not a text");
      latest.Name = name->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  // A missing or null name left latest.Name empty. ParseVersion cannot read an empty text, so such
  // a reply ends here as an error, not as "no newer release".
  auto newer = latest.IsNewer(version);
  if (!newer) return std::unexpected(newer.error());
  return *newer ? latest.Name : std::string();
}

Result<std::string> defaultDownloadLatestUpdate(const std::string& baseUrl, const std::string& newVersion,
                                                const std::string& productName) {
  // The text comes from the service's reply and is checked before fileName is built from it: a
  // slash in it would make open look in another directory.
  if (!IsSafeVersionText(newVersion)) {
    return Failf("refusing the update: version \"{}\" is not a valid release number for a file name",
                 newVersion);
  }
  std::string url = Endpoint(baseUrl, productName, "download-latest");
  std::string fileName = fmt::format("{}_v{}{}", AsciiLower(productName), newVersion, kExecutableSuffix);
  std::string programName = fmt::format("{}{}", AsciiLower(productName), kExecutableSuffix);

  // The relative name puts the file in the working directory. O_TRUNC makes a repeated download
  // start from an empty file, so no tail of a longer earlier one remains.
  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("open {}: {}", fileName, std::strerror(errno));
  auto sink = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      // write may take fewer bytes than offered; the loop drops the part that was written and
      // offers the rest again. An interrupted call wrote nothing, so the same data is retried.
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write {}: {}", fileName, std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  };
  auto status = HttpDownload(url, sink);
  // Closing comes before any result is examined, so every return below leaves the descriptor
  // released. The outcome is kept because a delayed write error can surface only at close.
  bool closed = ::close(fd) == 0;
  if (!status) return std::unexpected(status.error());
  if (*status != 200) return Failf("{} update download failed with status code {}", newVersion, *status);
  if (!closed) return Failf("close {}: {}", fileName, std::strerror(errno));
  return fmt::format(
      "Successfully downloaded version {} to this folder.\n"
      "- Delete '{}'\n"
      "- Rename '{}' to '{}'\n"
      "then run the app as usual\n",
      newVersion, programName, fileName, programName);
}

Status defaultPromptForUpdateDownload(CustomTerminal& terminal, const std::string& /*version*/,
                                      const std::string& productName, const std::string& baseUrl,
                                      const std::string& newVersion) {
  auto answer = AskObjectivesQuestion(
      terminal, fmt::format("A new version {} is available for download. Do you wish to download it?", newVersion),
      {{"Y", "Yes"}, {"N", "No"}});
  if (!answer) return std::unexpected(answer.error());
  // The answer is compared with the option's text, not with its key "Y". Any other answer counts
  // as success and start-up goes on.
  if (*answer != "Yes") return Ok();
  if (auto written = terminal.Write("Update Download started.\n"); !written) {
    return std::unexpected(written.error());
  }
  auto message = DownloadLatestUpdate(baseUrl, newVersion, productName);
  if (!message) return std::unexpected(message.error());
  // Start-up ends here; the operator sees the instructions as the reason.
  return Fail(*message);
}

Status defaultDownloadUpdateIfAvailable(CustomTerminal& terminal, const std::string& version,
                                        const std::string& productName, const std::string& baseUrl) {
  auto newVersion = GetLatestUpdateVersion(baseUrl, version, productName);
  // At a terminal a failed query ends start-up, whereas CheckAndLog logs the same failure and
  // carries on.
  if (!newVersion) return std::unexpected(newVersion.error());
  if (newVersion->empty()) return Ok();
  // The base address comes first for the query and the download but after the product name here.
  // All are strings, so a swapped pair would still compile.
  return promptForUpdateDownload(terminal, version, productName, baseUrl, *newVersion);
}

// One check whose outcome is only logged: the periodic one, and the start-up
// one when nobody is there to answer.
void CheckAndLog(const std::string& baseUrl, const std::string& version, const std::string& productName) {
  LogLine("Checking For new version");
  auto newVersion = GetLatestUpdateVersion(baseUrl, version, productName);
  if (!newVersion) {
    LogLine(LogLevel::kWarning, newVersion.error().text());
  } else if (!newVersion->empty()) {
    Logf(LogLevel::kNotice, "=======\n\nA new version {} is available for download\n\n==========", *newVersion);
  }
  LogLine("Done checking new version");
}

Result<Task> defaultMakeNewVersionCheckTask(std::string baseUrl, std::string version, std::string productName,
                                            std::chrono::nanoseconds interval) {
  if (baseUrl.empty()) {
    LogNoUpdateServiceOnce();
    // The caller still gets a Task to own, with work that does nothing, and MakeTask still judges
    // the interval.
    return MakeTask(interval, [] {});
  }
  // The task runs after this call has returned, so its work owns the three strings instead of
  // referring to the parameters.
  return MakeTask(interval, [baseUrl = std::move(baseUrl), version = std::move(version),
                             productName = std::move(productName)] { CheckAndLog(baseUrl, version, productName); });
}

}  // namespace

const std::string& PlatformQuery() {
  // Keys in ascending order.
  static const std::string query =
      fmt::format("architecture={}&operating_system={}", kArchitecture, kOperatingSystem);
  return query;
}

Replaceable<GetLatestUpdateVersionFn> GetLatestUpdateVersion{defaultGetLatestUpdateVersion};
Replaceable<DownloadLatestUpdateFn> DownloadLatestUpdate{defaultDownloadLatestUpdate};
Replaceable<PromptForUpdateDownloadFn> promptForUpdateDownload{defaultPromptForUpdateDownload};
Replaceable<DownloadUpdateIfAvailableFn> downloadUpdateIfAvailable{defaultDownloadUpdateIfAvailable};
Replaceable<MakeNewVersionCheckTaskFn> MakeNewVersionCheckTask{defaultMakeNewVersionCheckTask};

Status StartupChecks(CustomTerminal* terminal, const std::string& version, const std::string& productName,
                     const std::string& baseUrl) {
  // Tested before the terminal is touched: a build without a service does not switch standard
  // input to raw mode.
  if (baseUrl.empty()) {
    LogNoUpdateServiceOnce();
    return Ok();
  }
  if (terminal != nullptr) return downloadUpdateIfAvailable(*terminal, version, productName, baseUrl);
  // raw has to outlive the question. Being declared before own, it is destroyed after it, so the
  // terminal object is gone when the old mode returns.
  auto raw = MakeRaw(STDIN_FILENO);
  if (!raw) return std::unexpected(raw.error());
  CustomTerminal own(STDIN_FILENO, STDIN_FILENO, "> ");
  return downloadUpdateIfAvailable(own, version, productName, baseUrl);  // raw mode ends with `raw`
}

void UnattendedStartupCheck(const std::string& version, const std::string& productName,
                            const std::string& baseUrl) {
  if (baseUrl.empty()) {
    LogNoUpdateServiceOnce();
    return;
  }
  CheckAndLog(baseUrl, version, productName);
}

}  // namespace voltarine::updates
