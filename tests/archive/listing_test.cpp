// Reading listing pages: List Blobs and Find Blobs by Tags as Azure writes
// them (a byte-order mark, empty pages, markers, tags or none), Azure's error
// document, and pages that cannot be read.
#include "archive/listing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voltarine::archive {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string ListBlobsPage(const std::string& blobs, const std::string& next) {
  return std::string(kBom) +
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<EnumerationResults ServiceEndpoint=\"https://archive.data.elexon.co.uk/\" ContainerName=\"iris-archive\">"
         "<Prefix>data/FREQ/</Prefix><MaxResults>2</MaxResults><Blobs>" +
         blobs + "</Blobs>" + (next.empty() ? "<NextMarker />" : "<NextMarker>" + next + "</NextMarker>") +
         "</EnumerationResults>";
}

std::string ListedBlob(const std::string& name, const std::string& size, const std::string& tags) {
  return "<Blob><Name>" + name + "</Name><Properties><Creation-Time>Sat, 01 Jun 2024 10:05:00 GMT</Creation-Time>"
         "<Content-Length>" + size + "</Content-Length><BlobType>BlockBlob</BlobType></Properties>" +
         (tags.empty() ? "" : "<Tags><TagSet>" + tags + "</TagSet></Tags>") + "</Blob>";
}

std::string Tag(const std::string& key, const std::string& value) {
  return "<Tag><Key>" + key + "</Key><Value>" + value + "</Value></Tag>";
}

const std::string kFreqName = "data/FREQ/FREQ_202406011005_0110a1b2c3.json";
const std::string kBoalfName = "data/BOALF/BOALF_202406011035_0111d4e5f6.json";

struct Case {
  const char* what;
  std::string xml;
  std::vector<BlobEntry> blobs;
  std::string nextMarker;
  std::string error;  // the start of the failure's text, when it fails
};

TEST(ListingPage, EachPageReadsAsItsBlobsAndMarker) {
  const BlobEntry freqTagged{.name = kFreqName, .dataset = "FREQ", .fileName = "FREQ_202406011005_0110a1b2c3.json",
                             .size = 1234, .uploadTime = "2024-06-01T10:05:00Z", .timestamp = "2024-06-01T10:00:00Z"};
  BlobEntry freqBare = freqTagged;
  freqBare.uploadTime.reset();
  freqBare.timestamp.reset();
  const Case cases[] = {
      {"List Blobs with tags, a byte-order mark and a marker",
       ListBlobsPage(ListedBlob(kFreqName, "1234",
                                Tag("Dataset", "FREQ") + Tag("Timestamp", "2024-06-01T10:00:00Z") +
                                    Tag("UploadTime", "2024-06-01T10:05:00Z")),
                     "2!MTIz"),
       {freqTagged}, "2!MTIz", ""},
      {"a blob without tags: the dataset from its name",
       ListBlobsPage(ListedBlob(kFreqName, "1234", ""), ""), {freqBare}, "", ""},
      {"an empty page that carries a marker", ListBlobsPage("", "2!next"), {}, "2!next", ""},
      {"the last, empty page", ListBlobsPage("", ""), {}, "", ""},
      {"no byte-order mark", ListBlobsPage(ListedBlob(kFreqName, "1234", ""), "").substr(kBom.size()), {freqBare}, "",
       ""},
      {"Find Blobs by Tags: only the tags asked for, no size",
       std::string(kBom) +
           "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ServiceEndpoint=\"https://x/\">"
           "<Where>\"UploadTime\" &gt;= '2024-06-01T00:00:00Z'</Where><Blobs>"
           "<Blob><Name>" + kBoalfName + "</Name><ContainerName>iris-archive</ContainerName>"
           "<Tags><TagSet>" + Tag("UploadTime", "2024-06-01T10:35:00Z") + "</TagSet></Tags></Blob>"
           "</Blobs><NextMarker>2!abc</NextMarker></EnumerationResults>",
       {BlobEntry{.name = kBoalfName, .dataset = "BOALF", .fileName = "BOALF_202406011035_0111d4e5f6.json",
                  .size = std::nullopt, .uploadTime = "2024-06-01T10:35:00Z", .timestamp = std::nullopt}},
       "2!abc", ""},
      {"Azure's error document",
       std::string(kBom) +
           "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>ServerBusy</Code><Message>The server is busy.\n"
           "RequestId:1f2e\nTime:2024-06-01T10:00:00.0000000Z</Message></Error>",
       {}, "", "the archive answered ServerBusy: The server is busy."},
      {"not XML", "<html><body>Gateway Timeout", {}, "", "unreadable listing page: not well-formed XML"},
      {"nothing at all", "", {}, "", "unreadable listing page: not well-formed XML"},
      {"another document", "<?xml version=\"1.0\"?><feed></feed>", {}, "", "unreadable listing page: a <feed> document"},
      {"a size that is not a number", ListBlobsPage(ListedBlob(kFreqName, "12x", ""), ""), {}, "",
       "unreadable listing page: a blob size \"12x\" that is not a number"},
      {"a blob without a name", ListBlobsPage("<Blob><Properties/></Blob>", ""), {}, "",
       "unreadable listing page: a blob without a name"},
      {"a name past the bound", ListBlobsPage(ListedBlob(std::string(kMaxTextBytes + 1, 'n'), "1", ""), ""), {}, "",
       "unreadable listing page: an element of more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ListingPage> page = ParseListingPage(c.xml);
    if (!c.error.empty()) {
      ASSERT_FALSE(page) << page->blobs.size() << " blobs";
      EXPECT_TRUE(page.error().text().starts_with(c.error)) << page.error().text();
      continue;
    }
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->blobs, c.blobs);
    EXPECT_EQ(page->nextMarker, c.nextMarker);
  }
}

TEST(ListingPage, APageOfMoreBlobsThanAzureGivesIsRefused) {
  std::string blobs;
  for (std::size_t i = 0; i <= kMaxBlobsPerPage; ++i) blobs += "<Blob><Name>data/FREQ/f" + std::to_string(i) + "</Name></Blob>";
  Result<ListingPage> page = ParseListingPage(ListBlobsPage(blobs, ""));
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().text().find("more than 10000 blobs"), std::string::npos) << page.error().text();
}

TEST(AzureErrorDocument, CodeAndFirstLineOfTheMessage) {
  std::optional<AzureError> busy = ParseAzureError(
      std::string(kBom) + "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>BlobNotFound</Code>"
                          "<Message>The specified blob does not exist.\nRequestId:9\nTime:x</Message></Error>");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, "BlobNotFound");
  EXPECT_EQ(busy->message, "The specified blob does not exist.");
  for (std::string_view other : {"", "Bad Gateway", "<EnumerationResults/>", "<Error><Message>x</Message></Error>"}) {
    EXPECT_FALSE(ParseAzureError(other)) << other;
  }
}

}  // namespace
}  // namespace voltarine::archive
