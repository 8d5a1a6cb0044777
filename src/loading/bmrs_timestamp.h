// Timestamp fields of flow records: the Elexon time reader (transform's
// ElexonTime) seen from the loader, which only needs the database text.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace voltarine::loading {

// Reads one raw JSON value (quotes included) as an Elexon time and returns
// its database form ("2021-06-15 15:30:00 BST"); the reader's error otherwise.
[[nodiscard]] Result<std::string> TimestampParam(std::string_view rawJson);

// The same for the text of a JSON string value, read as it is rather than
// quoted again: equal to TimestampParam of the string's JSON form.
[[nodiscard]] Result<std::string> TimestampTextParam(std::string_view text);

// The database form of the zero time: what an absent timestamp is written as.
const std::string& ZeroTimestampParam();

}  // namespace voltarine::loading
