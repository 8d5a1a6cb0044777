// The generated build settings hold the CMake cache values as they stand.
#include "app/build_settings.h"

#include <gtest/gtest.h>

namespace voltarine::app {
namespace {

TEST(SETTINGS_SUITE, HoldTheConfiguredValues) {
  EXPECT_EQ(GetBuildSettings().BmrsHost, EXPECTED_BMRS_HOST);
  EXPECT_EQ(GetBuildSettings().AppServiceBaseUrl, EXPECTED_APP_SERVICE_URL);
  EXPECT_EQ(&GetBuildSettings(), &GetBuildSettings());
}

}  // namespace
}  // namespace voltarine::app
