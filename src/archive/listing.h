// Reading the IRIS Archive's listings: the EnumerationResults pages of Azure
// Blob's List Blobs and Find Blobs by Tags, and Azure's error document.
//
// A listing comes one page at a time; a page names its blobs and, in
// NextMarker, where the next page starts (empty on the last page). A page
// may be empty and still carry a marker: the caller follows the marker, not
// the count. List Blobs gives each blob's size (Properties/Content-Length)
// and, with include=tags, its tags; Find Blobs by Tags gives only the tags
// its expression named, and no size.
//
// The parser (expat, confined to listing.cpp) takes a page as bytes, with or
// without a UTF-8 byte-order mark. It bounds what it keeps: at most
// kMaxBlobsPerPage entries and kMaxTextBytes of text in any one element.
// Failures, kind kUnspecified unless said: not well-formed XML, a document
// that is neither a listing nor an error, a blob without a name, a size that
// is not a number, a bound passed; an Error document is "the archive
// answered <Code>: <Message's first line>".
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace voltarine::archive {

inline constexpr std::size_t kMaxBlobsPerPage = 10'000;  // Azure gives at most 5,000
inline constexpr std::size_t kMaxTextBytes = 8 * 1024;

struct BlobEntry {
  std::string name;      // as listed: data/<DATASET>/<file name>
  std::string dataset;   // the Dataset tag, or else the name's folder
  std::string fileName;  // the name after its last '/'
  std::optional<std::uint64_t> size{};      // List Blobs only
  std::optional<std::string> uploadTime{};  // the UploadTime tag, YYYY-MM-DDTHH:mm:ssZ
  std::optional<std::string> timestamp{};   // the Timestamp tag

  bool operator==(const BlobEntry&) const = default;
};

struct ListingPage {
  std::vector<BlobEntry> blobs;
  std::string nextMarker;  // empty: this was the last page
};

[[nodiscard]] Result<ListingPage> ParseListingPage(std::string_view xml);

// Azure's <Error><Code>..</Code><Message>..</Message></Error>.
struct AzureError {
  std::string code;
  std::string message;  // its first line (Azure adds RequestId and Time on the next ones)
};

// The error a reply's body holds, if it is Azure's error document.
std::optional<AzureError> ParseAzureError(std::string_view xml);

}  // namespace voltarine::archive
