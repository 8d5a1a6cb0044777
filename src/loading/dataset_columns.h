// The columns of the IRIS dataset tables (dataset_tables.h): how a field's
// name becomes a column name, which type a new column gets, and which values
// fit a column of a given type.
//
// Column names. A field's column is named as the field when that name is
// plain: 1 to 63 bytes, no NUL, not one of the five fixed columns (id,
// received_at, message_id, source_file, record) and not ending in "_field".
// Any other name gets "_field" appended when the result has at most 63 bytes
// and no NUL ("id" -> "id_field", "x_field" -> "x_field_field", "" ->
// "_field"); otherwise (long names, names holding NUL) the column is the
// name's first bytes up to the first NUL, cut to at most 40 bytes on a UTF-8
// character boundary, then "_", the first 16 hex digits of the SHA-256 of
// the whole name, then "_field". Plain names never end in "_field" and
// renamed ones always do, and the renaming can be undone (strip "_field") or
// carries a hash of the whole name, so two fields never meet in one column
// (short of a 64-bit hash collision, which the loader still handles: the
// second field's value then counts as not fitting).
//
// The type rule: the first non-null value of a field fixes the type of the
// column made for it:
//   number -> numeric;  true/false -> boolean;  object or array -> jsonb;
//   string shaped as a date-time -> timestamptz:
//       YYYY-MM-DDThh:mm:ss, optional fraction of 1 to 9 digits, optional
//       offset Z or +hh:mm / -hh:mm (T and Z upper case); without an offset
//       the time is taken as UTC;
//   string shaped as YYYY-MM-DD -> date;
//   any other string -> text.
// The shape alone decides the type: "2024-02-30" makes a date column (in
// which that very value then does not fit).
//
// What fits (FitValue gives the parameter text, or nothing: the column is
// then left NULL in that row and the value counts as not fitting; the record
// column keeps it either way). A JSON null is never a value that does not
// fit: it leaves the column NULL.
//   numeric: any number (its own text). No string, not even "12".
//   numeric(p,s) (made by hand): a number that rounded to s places has at
//       most p digits.
//   smallint/integer/bigint (by hand): a number written as an integer
//       (no fraction, no exponent) within the type's range.
//   real/double precision (by hand): a number that is neither too large
//       nor, unless it is zero, too small for the type.
//   boolean: true or false.
//   date: a string of the date shape naming a real day, years 0001-9999.
//   timestamptz and timestamp (by hand): a string of the date-time shape
//       whose parts are in range (month 1-12, a real day, hour 0-23, minute
//       and second 0-59, offset hours 0-15 and minutes 0-59); a timestamp
//       column ignores the offset, as PostgreSQL does.
//   text: a string, a number (its own text) or a boolean ("true"/"false");
//       not an object or array. A string holding NUL fits nothing textual.
//   varchar(n) and char(n) (by hand): as text, at most n characters.
//   json, jsonb: anything (its JSON text).
//   any other type (by hand): nothing.
//
// What jsonb holds. The record column stores each record as jsonb, which
// cannot hold \u0000 in a string or a number outside numeric's range (at
// most 131072 digits before the point and 16383 after it). The records
// reader finds either as it reads a record (transform/iris_records.h,
// IrisRecord::jsonbObstacle); CheckJsonbStorable refuses such a record up
// front, of kind kMessageContent, so that PostgreSQL never refuses the
// insert itself.
//
// Pure functions over immutable data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "transform/iris_records.h"

namespace voltarine::loading {

// The five columns every dataset table has, in table order.
inline constexpr std::array<std::string_view, 5> kFixedColumns = {"id", "received_at", "message_id",
                                                                  "source_file", "record"};

// The column types that values are checked against; kOther takes nothing.
enum class ColumnKind {
  kText,
  kVarchar,  // character varying, with or without a length
  kChar,     // character(n)
  kNumeric,
  kSmallint,
  kInteger,
  kBigint,
  kReal,
  kDouble,
  kBoolean,
  kDate,
  kTimestamptz,
  kTimestamp,
  kJson,
  kJsonb,
  kOther,
};

struct DatasetColumnType {
  ColumnKind kind = ColumnKind::kOther;
  int length = -1;     // kVarchar, kChar: most characters allowed; -1: no limit
  int precision = -1;  // kNumeric: -1 when unconstrained
  int scale = 0;       // kNumeric with a precision
  std::string sql;     // the type as SQL writes it ("numeric", "character varying(10)")
};

// The column name of a field name (see above).
std::string ColumnNameFor(std::string_view fieldName);

// The type of the column made for a field's first non-null value.
DatasetColumnType TypeForValue(const transform::IrisField& field);

// The type of an existing column from the catalogue: its type's oid, its
// type modifier and format_type's text.
DatasetColumnType TypeFromCatalogue(std::uint32_t typeOid, int typmod, std::string sql);

// Whether a non-null value fits a column of type; when it does, param holds
// the text it is sent as (the statement casts it to the type's sql).
bool FitValue(const transform::IrisField& field, const DatasetColumnType& type, std::string& param);

// The oid of the type of a column of this kind made by the loader (0 for
// kOther).
std::uint32_t TypeOid(ColumnKind kind);

// Whether PostgreSQL rounds a number that fits a column of type: a
// numeric(p,s) column (numeric(p,0) holds whole numbers) keeps s decimals,
// and a value with a non-zero digit past them is rounded as it is stored.
bool RoundedByColumn(const transform::IrisField& field, const DatasetColumnType& type);

// Kind kMessageContent when the record holds something PostgreSQL's jsonb
// cannot store, as its reader found (see above).
[[nodiscard]] Status CheckJsonbStorable(const transform::IrisRecord& record);

}  // namespace voltarine::loading
