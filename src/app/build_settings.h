// Build-time settings: where this executable finds the BMRS push service and
// the maker's application service, and the largest message body it takes
// whole (a larger one is quarantined with what fits).
//
// They are not options: each executable links exactly one definition of
// GetBuildSettings, generated from the CMake cache (VOLTARINE_BMRS_HOST and
// VOLTARINE_APP_SERVICE_URL for the real program, the VOLTARINE_LOOPBACK_*
// values for the loopback build used by tests and the demo). An empty
// AppServiceBaseUrl means the build has no update service. Constant; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace voltarine::app {

struct BuildSettings {
  std::string_view BmrsHost;
  std::string_view AppServiceBaseUrl;  // no trailing slash; empty: no update checks
  std::size_t MaxMessageBodyBytes;
};

const BuildSettings& GetBuildSettings();

}  // namespace voltarine::app
