/*
 * Turns a page of XML into a ListingPage or an AzureError in one streaming pass. Expat's callbacks
 * drive Reader, which keeps the path of the open elements and the text of the current one; when an
 * element ends, its whole path decides which field the text goes to, so the same name elsewhere is
 * ignored. Both public functions run this pass and then use the root element's name to tell a
 * listing from an error.
 */
#include "archive/listing.h"

#include <charconv>
#include <memory>

#include <expat.h>
#include <fmt/format.h>

namespace voltarine::archive {
namespace {

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// The element paths a page is read from, one row each.
constexpr std::string_view kListing = "EnumerationResults";
constexpr std::string_view kBlob = "EnumerationResults/Blobs/Blob";
constexpr std::string_view kBlobName = "EnumerationResults/Blobs/Blob/Name";
constexpr std::string_view kBlobSize = "EnumerationResults/Blobs/Blob/Properties/Content-Length";
constexpr std::string_view kTag = "EnumerationResults/Blobs/Blob/Tags/TagSet/Tag";
constexpr std::string_view kTagKey = "EnumerationResults/Blobs/Blob/Tags/TagSet/Tag/Key";
constexpr std::string_view kTagValue = "EnumerationResults/Blobs/Blob/Tags/TagSet/Tag/Value";
constexpr std::string_view kNextMarker = "EnumerationResults/NextMarker";
constexpr std::string_view kError = "Error";
constexpr std::string_view kErrorCode = "Error/Code";
constexpr std::string_view kErrorMessage = "Error/Message";

// What one document says, as the elements go by.
class Reader {
 public:
  std::string root;
  ListingPage page;
  AzureError error;
  std::optional<std::string> failure;
  XML_Parser parser = nullptr;

  // Extends the path by one element: "EnumerationResults/Blobs" and "Blob" make kBlob. Clearing
  // the text drops the white space that stood before a child element.
  void Start(std::string_view name) {
    if (!path_.empty()) path_.push_back('/');
    path_.append(name);
    if (root.empty()) root = std::string(name);
    text_.clear();
    if (path_ == kBlob) {
      // Checked before the entry is made: the 10,000th blob is taken and the start of the 10,001st
      // stops the parse.
      if (page.blobs.size() == kMaxBlobsPerPage) return Stop(fmt::format("more than {} blobs in a page", kMaxBlobsPerPage));
      blob_.emplace();
    } else if (path_ == kTag) {
      // Without this, a Tag lacking its Key or Value would take over the one before it.
      key_.clear();
      value_.clear();
    }
  }

  void End() {
    // Comes first, since Take needs the path and text of the element that is ending. The cut then
    // turns "Error/Code" into "Error", and a root element into the empty path.
    Take();
    const std::size_t cut = path_.rfind('/');
    path_.resize(cut == std::string::npos ? 0 : cut);
    text_.clear();
  }

  void Text(std::string_view bytes) {
    // Expat may give one element's text in several calls, so the bound is on the sum: 8,192 bytes
    // pass, one more stops the parse.
    if (text_.size() + bytes.size() > kMaxTextBytes) return Stop(fmt::format("an element of more than {} bytes", kMaxTextBytes));
    text_.append(bytes);
  }

  bool stopped() const { return failure.has_value(); }

 private:
  void Stop(std::string why) {
    // Keeps the first reason, as expat may still make a callback after XML_StopParser.
    if (failure) return;
    failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  // The element that just ended, where it is one the page is read from.
  void Take() {
    if (path_ == kBlobName && blob_) {
      blob_->name = text_;
    } else if (path_ == kBlobSize && blob_) {
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), size);
      // Both tests are needed: `ec` catches empty text and a number too large for 64 bits, `end`
      // catches trailing characters, as in "12a".
      if (ec != std::errc() || end != text_.data() + text_.size()) return Stop(fmt::format("a blob size \"{}\" that is not a number", text_));
      blob_->size = size;
    } else if (path_ == kTagKey) {
      key_ = text_;
    } else if (path_ == kTagValue) {
      value_ = text_;
    } else if (path_ == kTag && blob_) {
      // Read when the Tag ends, not its Value, so Key and Value may come in either order. Other
      // keys are passed over.
      if (key_ == "UploadTime") blob_->uploadTime = value_;
      if (key_ == "Timestamp") blob_->timestamp = value_;
      if (key_ == "Dataset") blob_->dataset = value_;
    } else if (path_ == kBlob && blob_) {
      FinishBlob();
    } else if (path_ == kNextMarker) {
      page.nextMarker = text_;
    } else if (path_ == kErrorCode) {
      error.code = text_;
    } else if (path_ == kErrorMessage) {
      // Without a line break, find gives npos and substr keeps the whole message.
      error.message = text_.substr(0, text_.find('\n'));
    }
  }

  // Completes an entry once all its elements are read, so a Dataset tag wins over the folder
  // wherever it stood in the blob.
  void FinishBlob() {
    BlobEntry& blob = *blob_;
    if (blob.name.empty()) return Stop("a blob without a name");
    const std::size_t slash = blob.name.rfind('/');
    blob.fileName = slash == std::string::npos ? blob.name : blob.name.substr(slash + 1);
    if (blob.dataset.empty()) {
      // data/<DATASET>/<file name>
      std::string_view folder = std::string_view(blob.name).substr(0, slash == std::string::npos ? 0 : slash);
      // For data/ABC/x.json the folder is "data/ABC" and the dataset "ABC". A folder without a
      // slash is taken whole; a name without one leaves the dataset empty.
      blob.dataset = std::string(folder.substr(folder.rfind('/') == std::string_view::npos ? 0 : folder.rfind('/') + 1));
    }
    page.blobs.push_back(std::move(blob));
    blob_.reset();
  }

  std::string path_;
  std::string text_;
  std::optional<BlobEntry> blob_;
  std::string key_, value_;
};

// Reads the whole document; the reason it could not be read otherwise.
std::optional<std::string> Read(std::string_view xml, Reader& reader) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return "the XML parser could not be made";
  XML_Parser p = parser.get();
  reader.parser = p;
  XML_SetUserData(p, &reader);
  XML_SetElementHandler(
      p,
      [](void* user, const XML_Char* name, const XML_Char**) {
        auto* r = static_cast<Reader*>(user);
        r->Start(name);
      },
      [](void* user, const XML_Char*) { static_cast<Reader*>(user)->End(); });
  XML_SetCharacterDataHandler(p, [](void* user, const XML_Char* s, int len) {
    static_cast<Reader*>(user)->Text(std::string_view(s, static_cast<std::size_t>(len)));
  });
  // Feeds in slices so a stop is seen between them.
  constexpr std::size_t kSlice = 64 * 1024;
  // The `<=` lets an empty input make one final call of zero bytes, which expat reports as an
  // error rather than passing as an empty page. 100,000 bytes go in as 65,536 and then 34,464.
  for (std::size_t at = 0; at <= xml.size() && !reader.stopped(); at += kSlice) {
    const std::size_t n = std::min(kSlice, xml.size() - at);
    const bool last = at + n >= xml.size();
    if (XML_Parse(p, xml.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
      // A stop by Reader also makes XML_Parse fail; its own reason is returned then, not expat's
      // general one.
      if (reader.stopped()) break;
      return fmt::format("not well-formed XML at line {}: {}", XML_GetCurrentLineNumber(p),
                         XML_ErrorString(XML_GetErrorCode(p)));
    }
    if (last) break;
  }
  return reader.failure;
}

}  // namespace

Result<ListingPage> ParseListingPage(std::string_view xml) {
  Reader reader;
  if (auto why = Read(xml, reader)) return Failf("unreadable listing page: {}", *why);
  if (reader.root == kError) {
    return Failf("the archive answered {}: {}", reader.error.code, reader.error.message);
  }
  if (reader.root != kListing) return Failf("unreadable listing page: a <{}> document", reader.root);
  return std::move(reader.page);
}

std::optional<AzureError> ParseAzureError(std::string_view xml) {
  Reader reader;
  // A value from Read means failure here, so a body that is not XML gives none, like one that is
  // not an error document.
  if (Read(xml, reader) || reader.root != kError || reader.error.code.empty()) return std::nullopt;
  return reader.error;
}

}  // namespace voltarine::archive
