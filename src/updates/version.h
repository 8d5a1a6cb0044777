// Release numbers: reading them, ranking them, and deciding whether the
// release named by the application service is newer than the running one.
//
// A release number is major.minor.patch with an optional pre-release suffix
// (1.2.3-beta.2). Each number must fit a signed 8-bit integer. GetHash turns a
// Version into one comparable number: a release outranks its alphas and betas,
// any other label ranks like a release with its number added on top.
//
// Pure functions: callable from any thread. Bad texts give error values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace voltarine::updates {

struct Version {
  std::int8_t Major = 0;
  std::int8_t Minor = 0;
  std::int8_t Patch = 0;
  std::string ExtrasIdentifier;  // pre-release label; empty for a release
  std::int8_t ExtrasNumber = 0;  // pre-release number; 0 for a release

  // Major*127^5 + Minor*127^4 + Patch*127^3 + rank*127^2 + ExtrasNumber*127,
  // where rank is 1 for alpha, 2 for beta (any case), 3 for anything else.
  double GetHash() const;
};

// Reads "major.minor.patch[-label.number]". Pieces beyond the third number,
// hyphen-separated pieces between the first and the last, and pieces after
// the label's number are ignored. The suffix is read first, so its error wins.
// Errors: the integer reader's "strconv.ParseInt: parsing "x": invalid
// syntax" / "... value out of range", or a text naming a missing number.
[[nodiscard]] Result<Version> ParseVersion(std::string_view text);

// The application service's answer to the latest-version query.
struct LatestVersion {
  std::string Name;  // JSON key "name"

  // True when Name ranks strictly above currentVersion; the error of either
  // parse otherwise.
  [[nodiscard]] Result<bool> IsNewer(std::string_view currentVersion) const;
};

}  // namespace voltarine::updates
