// The rows JSON decoded into flow records by the program's own decoding rules
// (loading/bmrs_decode.h): what a subscriber's copy of a message would give the
// database. The program decodes the parsed rows instead; tests use this to
// state rows as JSON and to show that both ways give the same records and the
// same errors.
//
// The body is one JSON array of row objects (or null: no rows); keys are
// taken in document order, duplicates included. Pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "loading/bmrs_catalogue.h"
#include "loading/bmrs_decode.h"
#include "loading/bmrs_save.h"

namespace voltarine::loading {

[[nodiscard]] Result<std::vector<DecodedRow>> DecodeRows(const FlowRecord& record, std::string_view jsonBody);

// The flow's lookup and the decoding of the body, as DecodeMessage does for
// parsed rows.
[[nodiscard]] Result<DecodedMessage> DecodeMessage(std::string_view messageType, std::string_view jsonBody);

}  // namespace voltarine::loading
