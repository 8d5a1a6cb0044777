// The build settings of the test executables.
#include "app/build_settings.h"

namespace voltarine::app {

const BuildSettings& GetBuildSettings() {
  static const BuildSettings settings{"bmrs.test.invalid", "", 64 * 1024 * 1024};
  return settings;
}

}  // namespace voltarine::app
