// The XML reader: documents to nested values, and what it refuses.
#include "transform/bmrs_xml_reader.h"

#include <string>

#include <gtest/gtest.h>

#include "transform/rows_json.h"

namespace voltarine::transform {
namespace {

// The document map in the rows JSON form: compact and shows every key.
std::string Json(const Map& document) {
  // The map is wrapped as the only row of a list, which is why the expected texts start with "[{".
  // If encoding fails, the error text is returned in place of JSON, so the comparison fails and
  // shows the reason.
  auto json = EncodeRowsJson({Row(document)});
  return json ? *json : "encode failed: " + json.error().text();
}

struct MappingCase {
  const char* name;
  std::string xml;
  const char* json;
};

class XmlMapping : public ::testing::TestWithParam<MappingCase> {};

// The assertion comes first because the next line dereferences the result.
TEST_P(XmlMapping, GivesTheDocumentMap) {
  auto doc = ReadXml(GetParam().xml);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(Json(*doc), GetParam().json);
}

// An element with only text becomes a string; with attributes or children it becomes a map, where
// attributes get a "-" prefix and text goes under "#text". Text pieces are joined before the ends
// are stripped: " x " and " y " around a child give "x  y" with both inner spaces. Dropping
// prefixes can make names meet: p:b and b turn into one list, while p:k and q:k keep only the last
// value, 2. Maps are in key order, lists in document order. The texts of 31 and 32 characters must
// both come through whole.
INSTANTIATE_TEST_SUITE_P(
    Rules, XmlMapping,
    ::testing::Values(
        MappingCase{"OnlyText", "<a>x</a>", R"([{"a":"x"}])"},
        MappingCase{"Empty", "<a/>", R"([{"a":""}])"},
        MappingCase{"EmptyWithEndTag", "<a></a>", R"([{"a":""}])"},
        MappingCase{"TextStripped", "<a> \t\r\n x  y \n\t</a>", R"([{"a":"x  y"}])"},
        MappingCase{"Attribute", "<a b=\"1\"/>", R"([{"a":{"-b":"1"}}])"},
        MappingCase{"AttributeAndText", "<a b=\"1\"> t </a>", R"([{"a":{"#text":"t","-b":"1"}}])"},
        MappingCase{"AttributeKeepsSpaces", "<a b=\" 1 \"/>", R"([{"a":{"-b":" 1 "}}])"},
        MappingCase{"AttributeBesideChildOfSameName", "<a b=\"1\"><b>2</b></a>",
                    R"([{"a":{"-b":"1","b":"2"}}])"},
        MappingCase{"SingleChildIsNotAList", "<a><b>1</b></a>", R"([{"a":{"b":"1"}}])"},
        MappingCase{"RepeatedNamesBecomeAList", "<a><b>1</b><c>3</c><b>2</b><b/></a>",
                    R"([{"a":{"b":["1","2",""],"c":"3"}}])"},
        MappingCase{"ListOfMaps", "<a><r x=\"1\"/><r x=\"2\"><y>z</y></r></a>",
                    R"([{"a":{"r":[{"-x":"1"},{"-x":"2","y":"z"}]}}])"},
        MappingCase{"WhitespaceBesideChildrenDropped", "<a>\n  <b>1</b>\n</a>", R"([{"a":{"b":"1"}}])"},
        MappingCase{"TextAroundChildrenJoined", "<a> x <b/> y </a>", R"([{"a":{"#text":"x  y","b":""}}])"},
        MappingCase{"PrefixesDropped", "<p:a xmlns:p=\"urn:x\" p:k=\"v\"><p:b>1</p:b><b>2</b></p:a>",
                    R"([{"a":{"-k":"v","b":["1","2"]}}])"},
        MappingCase{"DefaultNamespaceIsNoAttribute", "<a xmlns=\"urn:y\"><b/></a>", R"([{"a":{"b":""}}])"},
        MappingCase{"References", "<a>&lt;&amp;&gt;&quot;&apos;&#x41;&#66;&#x20AC;</a>",
                    R"([{"a":"\u003c\u0026\u003e\"'AB€"}])"},
        MappingCase{"Cdata", "<a> <![CDATA[ <x> & y ]]> </a>", R"([{"a":"\u003cx\u003e \u0026 y"}])"},
        MappingCase{"CommentsPisDoctypeIgnored",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a>\n<!-- c -->"
                    "<a><?pi x?>t<!-- c2 -->u</a><!-- after -->",
                    R"([{"a":"tu"}])"},
        MappingCase{"InternalEntity", "<!DOCTYPE a [<!ENTITY e \"xy\">]><a>&e;</a>", R"([{"a":"xy"}])"},
        MappingCase{"NothingReadAfterRoot", "<a>1</a><b>2</b>", R"([{"a":"1"}])"},
        MappingCase{"GarbageAfterRootIgnored", "<a>1</a>\xff<<<&", R"([{"a":"1"}])"},
        MappingCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF<a>1</a>", R"([{"a":"1"}])"},
        MappingCase{"LowerCaseUtf8Declared", "<?xml version='1.0' encoding='utf-8'?><a>1</a>", R"([{"a":"1"}])"},
        MappingCase{"NoEncodingDeclared", "<?xml version='1.0'?><a>1</a>", R"([{"a":"1"}])"},
        MappingCase{"ChildrenInKeyOrder", "<a><z>1</z><m>2</m><B>3</B><mm>4</mm></a>",
                    R"([{"a":{"B":"3","m":"2","mm":"4","z":"1"}}])"},
        MappingCase{"ManyChildrenListsInDocumentOrder",
                    "<a><y>1</y><x>2</x><y>3</y><x>4</x><w>5</w><y>6</y><x>7</x><y>8</y><x>9</x><y>10</y>"
                    "<x>11</x><y>12</y><x>13</x><y>14</y><x>15</x><y>16</y><x>17</x><v>18</v></a>",
                    R"([{"a":{"v":"18","w":"5","x":["2","4","7","9","11","13","15","17"],)"
                    R"("y":["1","3","6","8","10","12","14","16"]}}])"},
        MappingCase{"SameLocalNameAttributesLastKept",
                    "<a xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" p:k=\"1\" q:k=\"2\"/>", R"([{"a":{"-k":"2"}}])"},
        MappingCase{"TextAroundTheInlineLength",
                    "<a><b>0123456789012345678901234567890</b><c>01234567890123456789012345678901</c>"
                    "<d>2021-06-15 14:35:00:GMT</d></a>",
                    R"([{"a":{"b":"0123456789012345678901234567890","c":"01234567890123456789012345678901",)"
                    R"("d":"2021-06-15 14:35:00:GMT"}}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The depth counts elements, the root included: Nested(2) is <e><e>x</e></e>. All the elements
// share one name, so closing tags need no order of their own.
std::string Nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<e>";
  s += "x";
  for (std::size_t i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// The xml is a std::string because some inputs contain NUL bytes, which would end a C string
// early.
struct BadCase {
  const char* name;
  std::string xml;
  const char* fragment;  // part of the error text
};

class XmlRefused : public ::testing::TestWithParam<BadCase> {};

// If a document is accepted by mistake, the failure message prints the map that was read from it.
TEST_P(XmlRefused, IsAnError) {
  auto doc = ReadXml(GetParam().xml);
  ASSERT_FALSE(doc) << Json(*doc);
  EXPECT_NE(doc.error().text().find(GetParam().fragment), std::string::npos) << doc.error().text();
}

using namespace std::string_literals;

// The s suffix keeps embedded NULs: "<a>x\0y</a>"s has all 10 characters, where a plain literal
// would be cut to "<a>x". In EntityExpansion x has 40 characters, y ten times that and z ten times
// y, so two uses of z turn a short document into 8000 characters of text. TooDeep is one level
// past the limit, and the huge text never meets a closing tag, so it must end in an error.
INSTANTIATE_TEST_SUITE_P(
    Inputs, XmlRefused,
    ::testing::Values(
        BadCase{"Empty", "", "no element found"}, BadCase{"Blank", " \n ", "no element found"},
        BadCase{"OnlyComment", "<!-- c -->", "no element found"},
        BadCase{"NotXml", "not xml", "syntax error"}, BadCase{"Unclosed", "<a><b>1</b>", "line 1"},
        BadCase{"MismatchedTag", "<a></b>", "mismatched tag"},
        BadCase{"DuplicateAttribute", "<a b='1' b='2'/>", "duplicate attribute"},
        BadCase{"UnboundPrefix", "<x:a/>", "unbound prefix"},
        BadCase{"UndefinedEntity", "<a>&nope;</a>", "undefined entity"},
        BadCase{"InvalidUtf8", "<a>\xff</a>", "not well-formed"},
        BadCase{"NulByte", "<a>x\0y</a>"s, "not well-formed"},
        BadCase{"Latin1Declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", "ISO-8859-1"},
        BadCase{"AsciiDeclared", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a/>", "US-ASCII"},
        BadCase{"Utf16Declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", "UTF-16"},
        BadCase{"UnknownEncodingDeclared", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>",
                "windows-1252"},
        BadCase{"Version11", "<?xml version=\"1.1\"?><a/>", "version"},
        BadCase{"Utf16LeByteOrderMark", "\xFF\xFE<\0a\0/\0>\0"s, "UTF-16"},
        BadCase{"Utf16BeByteOrderMark", "\xFE\xFF\0<\0a\0/\0>"s, "UTF-16"},
        BadCase{"Utf16WithoutByteOrderMark", "<\0a\0/\0>\0"s, "not UTF-8"},
        BadCase{"TooDeep", Nested(kMaxXmlDepth + 1), "nested deeper"},
        BadCase{"EntityExpansion",
                "<!DOCTYPE a [<!ENTITY x \"0123456789012345678901234567890123456789\">"
                "<!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;\"><!ENTITY z \"&y;&y;&y;&y;&y;&y;&y;&y;&y;&y;\">]>"
                "<a>&z;&z;</a>",
                "expands beyond"},
        BadCase{"HugeUnterminatedText", "<a>" + std::string(4 << 20, 'x'), "no element found"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: exactly kMaxXmlDepth levels are read, and the TooDeep case above fails
// with one more. Keep the two together when the limit's meaning changes.
TEST(ReadXml, AcceptsNestingUpToTheLimit) {
  auto doc = ReadXml(Nested(kMaxXmlDepth));
  ASSERT_TRUE(doc) << doc.error().text();
}

// The text is 4 MiB, or 4194304 characters, with one reference inside. It checks that text of this
// size, split by a reference, is joined again without loss.
TEST(ReadXml, KeepsHugeTextWhole) {
  std::string text(4 << 20, 'x');
  text[1000] = '&';  // forces a reference in the middle
  // replace changes text itself and returns it, so from here on text holds the escaped form, 4
  // characters longer, and is no longer the expected value. The checks below therefore use a size
  // and an index.
  std::string xml = "<a>" + text.replace(1000, 1, "&amp;") + "</a>";
  auto doc = ReadXml(xml);
  ASSERT_TRUE(doc) << doc.error().text();
  // Points into the document's own value, so doc has to stay alive while it is used. It is null if
  // the element was not read as text.
  const Text* a = doc->at("a").AsText();
  ASSERT_NE(a, nullptr);
  // The five characters of "&amp;" count as one after reading, so the length is back to 4194304.
  // The next check shows that the character also landed at its own place, index 1000.
  EXPECT_EQ(a->size(), std::size_t{4 << 20});
  EXPECT_EQ((*a)[1000], '&');
}

}  // namespace
}  // namespace voltarine::transform
