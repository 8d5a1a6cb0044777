// The check for a newer release: once at start, where the operator is offered
// the download (or, when the program runs unattended, a newer release is only
// logged), and periodically while the program runs, where a newer release is
// only announced in the log.
//
// The application service is asked at
//   <base>/product/versions/<product>/view-latest/?<platform query>
// and the release is fetched from .../download-latest/?<platform query>; the
// platform query names the platform this build is made for
// ("architecture=amd64&operating_system=linux"). A downloaded release is
// saved in the working directory as <product lower-case>_v<version> (".exe"
// on Windows); the program never replaces itself.
//
// An empty base address means the build has no update service: both checks
// are skipped and one log line says so.
//
// The operations below are held in Replaceable variables (replaceable.h) and
// callers always go through them. StartupChecks runs on the command line's
// thread; the periodic check on its task's worker. Errors are values; the
// periodic check only logs them.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "core/task.h"
#include "updates/replaceable.h"
#include "updates/terminal.h"

namespace voltarine::updates {

// "architecture=<arch>&operating_system=<os>" of this build (Go-style names).
const std::string& PlatformQuery();

// The newer version's text, or empty text when the service names no newer one.
using GetLatestUpdateVersionFn = Result<std::string>(const std::string& baseUrl, const std::string& version,
                                                     const std::string& productName);
extern Replaceable<GetLatestUpdateVersionFn> GetLatestUpdateVersion;

// Downloads the release into the working directory; the operator's
// instructions (four lines) on success. A version text that is not made of
// letters, digits, '.', '+' and '-' (or holds "..") is refused before any file
// is created. A created file stays, even empty, when the download fails.
using DownloadLatestUpdateFn = Result<std::string>(const std::string& baseUrl, const std::string& newVersion,
                                                   const std::string& productName);
extern Replaceable<DownloadLatestUpdateFn> DownloadLatestUpdate;

// Offers newVersion; on "Yes" downloads it and returns the instructions as
// the error (start-up ends); on "No" succeeds.
using PromptForUpdateDownloadFn = Status(CustomTerminal& terminal, const std::string& version,
                                         const std::string& productName, const std::string& baseUrl,
                                         const std::string& newVersion);
extern Replaceable<PromptForUpdateDownloadFn> promptForUpdateDownload;

using DownloadUpdateIfAvailableFn = Status(CustomTerminal& terminal, const std::string& version,
                                           const std::string& productName, const std::string& baseUrl);
extern Replaceable<DownloadUpdateIfAvailableFn> downloadUpdateIfAvailable;

// The start-up check. With no terminal, standard input is put in raw mode
// (restored on the way out) and a line terminal with the prompt "> " is made.
// Any error (a failed query included) is returned: the program starts only
// when there is no newer release or the operator declined it.
[[nodiscard]] Status StartupChecks(CustomTerminal* terminal, const std::string& version,
                                   const std::string& productName, const std::string& baseUrl);

// The start-up check with nobody to answer (the program runs unattended):
// as one periodic check, a newer release or a failed query is logged and
// start-up goes on; nothing is downloaded and nothing is asked.
void UnattendedStartupCheck(const std::string& version, const std::string& productName,
                            const std::string& baseUrl);

// A periodic Task (core/task.h) whose work logs "Checking For new version",
// the newer version's announcement or the error, and "Done checking new
// version". The first check follows one interval after the task was made.
// Fails for an interval of zero or less.
using MakeNewVersionCheckTaskFn = Result<Task>(std::string baseUrl, std::string version,
                                               std::string productName, std::chrono::nanoseconds interval);
extern Replaceable<MakeNewVersionCheckTaskFn> MakeNewVersionCheckTask;

}  // namespace voltarine::updates
