// The XML reader: one BMRS document into nested values.
//
// ReadXml turns a document into a Map with one entry, the root element's
// local name -> the root element's value, by these rules:
//   - an element holding only text: the text, with tab, carriage return,
//     backspace, line feed and space stripped from both ends ("" when empty);
//   - an element with attributes or child elements: a Map with each attribute
//     under its local name behind a hyphen ("-SD"), each child under its local
//     name, and its text (if any, stripped as above) under "#text";
//   - a child name that occurs more than once in one parent: a List of the
//     children's values in document order (a name seen once is not a list);
//   - namespace prefixes are dropped and namespace declarations are not
//     attributes; comments, processing instructions and the document type
//     declaration are ignored; references and CDATA are decoded into the text;
//   - nothing after the end of the root element is read.
// The document must be well-formed XML 1.0 in UTF-8: a declared encoding other
// than UTF-8, another XML version or a UTF-16/UTF-32 byte-order mark is an
// error. On hostile input memory stays bounded: elements nest at most
// kMaxXmlDepth deep and the text kept never exceeds the size of the document.
//
// Stateless and thread-safe; failures are error values with the reader's text.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "transform/rows.h"

namespace voltarine::transform {

inline constexpr std::size_t kMaxXmlDepth = 128;

[[nodiscard]] Result<Map> ReadXml(std::string_view document);

}  // namespace voltarine::transform
