// The build settings of the test executables.
#include "app/build_settings.h"

namespace voltarine::app {

const BuildSettings& GetBuildSettings() {
  static const BuildSettings settings{"bmrs.test.invalid", ""};
  return settings;
}

}  // namespace voltarine::app
