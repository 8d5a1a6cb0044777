// The flow catalogue: the one table of flow data and what derives from it.
#include "loading/bmrs_catalogue.h"

#include <array>
#include <map>

#include <fmt/format.h>

namespace voltarine::loading {

namespace {

// A field's kind belongs to the flow's entry, not to its code: "TS" is a Timestamp in FREQ but
// Text in FUELINST, so a kind can't be looked up by code alone.
struct FieldDef {
  // An empty code marks the end of a flow's fields, so a real field must never have one.
  std::string_view code;
  FieldKind kind;
};

// A catalogue entry: the flow name and its own fields in order (the unused
// tail of the array is empty).
struct FlowDef {
  std::string_view name;
  // The longest entry, ISPSTACK, uses 22 of the 24 places. An entry with more than 24 fields does
  // not compile until the size is raised.
  std::array<FieldDef, 24> fields;
};

// One-letter names keep each flow of the table on one line; S is Timestamp, since T is taken by
// Text.
constexpr FieldKind T = FieldKind::Text;
constexpr FieldKind I = FieldKind::Integer;
constexpr FieldKind D = FieldKind::Decimal;
constexpr FieldKind S = FieldKind::Timestamp;

// The 59 flows, in ascending byte order of their names.
constexpr FlowDef kFlows[] = {
    {"BOALF", {{{"NK", I}, {"SO", T}, {"PF", T}, {"TA", T}, {"AD", T}, {"NP", I}, {"TS", S}, {"VA", D}}}},
    {"BOAV", {{{"SD", S}, {"SP", I}, {"NN", I}, {"NK", I}, {"OV", D}, {"BV", D}, {"SA", T}}}},
    {"BOD", {{{"SD", S}, {"SP", I}, {"OP", D}, {"BP", D}, {"NP", I}, {"TS", S}, {"VB", D}}}},
    {"DISBSAD", {{{"SD", S}, {"SP", I}, {"AI", I}, {"SO", T}, {"PF", T}, {"JC", D}, {"JV", D}}}},
    {"DISEBSP", {{{"SD", S}, {"SP", I}, {"PB", D}, {"PS", D}, {"PD", T}, {"RP", D}, {"RV", D}, {"BD", T}, {"A3", D}, {"A6", D}, {"NI", D}, {"AO", D}, {"AB", D}, {"T1", D}, {"T2", D}, {"PP", D}, {"PC", D}, {"J1", D}, {"J2", D}, {"J3", D}, {"J4", D}}}},
    {"DISPTAV", {{{"SD", S}, {"SP", I}, {"NN", I}, {"OV", D}, {"P1", D}, {"P2", D}, {"P3", D}, {"BV", D}, {"P4", D}, {"P5", D}, {"P6", D}}}},
    {"EBOCF", {{{"SD", S}, {"SP", I}, {"NN", I}, {"OC", D}, {"BC", D}}}},
    {"FOU2T14D", {{{"SD", S}, {"TP", S}, {"NR", I}, {"FT", T}, {"OU", D}}}},
    {"FOU2T52W", {{{"WN", I}, {"CY", I}, {"TP", S}, {"NR", I}, {"FT", T}, {"OU", D}}}},
    {"FREQ", {{{"TS", S}, {"SF", D}}}},
    {"FUELHH", {{{"TP", S}, {"SD", T}, {"SP", I}, {"FT", T}, {"FG", I}}}},
    {"FUELINST", {{{"TP", S}, {"SD", S}, {"SP", I}, {"TS", T}, {"FT", T}, {"FG", I}}}},
    {"IMBALNGC", {{{"ZI", T}, {"NR", I}, {"TP", S}, {"SD", S}, {"SP", I}, {"VI", D}}}},
    {"INDDEM", {{{"ZI", T}, {"NR", I}, {"TP", S}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"INDGEN", {{{"ZI", T}, {"NR", I}, {"TP", S}, {"SD", S}, {"SP", I}, {"VG", D}}}},
    {"INDO", {{{"TP", S}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"INDOD", {{{"TP", S}, {"SD", S}, {"EO", I}, {"EL", I}, {"EH", I}, {"EN", I}}}},
    {"ISPSTACK", {{{"SD", S}, {"SP", I}, {"BO", T}, {"SN", I}, {"CI", T}, {"NK", I}, {"NN", I}, {"CF", T}, {"SO", T}, {"PF", T}, {"RI", T}, {"UP", D}, {"IP", D}, {"IV", D}, {"DA", D}, {"AV", D}, {"NV", D}, {"PV", D}, {"FP", D}, {"TM", D}, {"TV", D}, {"TC", D}}}},
    {"ITSDO", {{{"TP", S}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"LOLP", {{{"TP", S}, {"NR", I}, {"SD", S}, {"SP", I}, {"LP", D}, {"DR", D}}}},
    {"MDP", {{{"TE", T}, {"DP", I}}}},
    {"MDV", {{{"TE", T}, {"DV", D}}}},
    {"MELNGC", {{{"ZI", T}, {"NR", I}, {"TP", S}, {"SD", S}, {"SP", I}, {"VM", D}}}},
    {"MELS", {{{"SD", S}, {"SP", I}, {"NP", I}, {"TS", S}, {"VE", D}}}},
    {"MID", {{{"MI", T}, {"SD", S}, {"SP", I}, {"M1", D}, {"M2", D}}}},
    {"MILS", {{{"SD", S}, {"SP", I}, {"NP", I}, {"TS", S}, {"VF", D}}}},
    {"MNZT", {{{"TE", T}, {"MN", I}}}},
    {"MZT", {{{"TE", T}, {"MZ", I}}}},
    {"NDF", {{{"ZI", T}, {"NR", I}, {"TP", S}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"NDFD", {{{"TP", S}, {"NR", I}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"NDFW", {{{"TP", S}, {"NR", I}, {"WN", I}, {"WD", T}, {"VD", D}}}},
    {"NDZ", {{{"TE", T}, {"DZ", I}}}},
    {"NETBSAD", {{{"SD", S}, {"SP", I}, {"A7", D}, {"A8", D}, {"A11", D}, {"A3", D}, {"A9", D}, {"A10", D}, {"A12", D}, {"A6", D}}}},
    {"NONBM", {{{"TP", S}, {"SD", S}, {"SP", I}, {"NB", I}}}},
    {"NTB", {{{"TE", T}, {"DB", I}}}},
    {"NTO", {{{"TE", T}, {"DO", I}}}},
    {"OCNMFD", {{{"TP", S}, {"NR", I}, {"SD", S}, {"SP", I}, {"VM", D}}}},
    {"OCNMFD2", {{{"TP", S}, {"NR", I}, {"SD", S}, {"DM", D}}}},
    {"OCNMFW", {{{"TP", S}, {"NR", I}, {"WN", I}, {"WD", T}, {"VM", D}}}},
    {"OCNMFW2", {{{"TP", S}, {"NR", I}, {"WN", I}, {"CY", I}, {"DM", D}}}},
    {"PN", {{{"SD", S}, {"SP", I}, {"NP", I}, {"TS", S}, {"VP", D}}}},
    {"QAS", {{{"SD", S}, {"SP", I}, {"SV", D}}}},
    {"QPN", {{{"SD", S}, {"SP", I}, {"NP", I}, {"TS", S}, {"VP", D}}}},
    {"RDRE", {{{"TE", T}, {"R1", D}, {"RB", I}, {"R2", D}, {"RC", I}, {"R3", D}}}},
    {"RDRI", {{{"TE", T}, {"R1", D}, {"RB", I}, {"R2", D}, {"RC", I}, {"R3", D}}}},
    {"RURE", {{{"TE", T}, {"U1", D}, {"UB", I}, {"U2", D}, {"UC", I}, {"U3", D}}}},
    {"RURI", {{{"TE", T}, {"U1", D}, {"UB", I}, {"U2", D}, {"UC", I}, {"U3", D}}}},
    {"SEL", {{{"TE", T}, {"SE", D}}}},
    {"SIL", {{{"TE", T}, {"SI", D}}}},
    {"SOSO", {{{"TT", T}, {"ST", T}, {"TD", T}, {"IC", T}, {"TQ", D}, {"PT", D}}}},
    {"SYSWARN", {{{"TP", T}, {"SW", T}}}},
    {"TBOD", {{{"SD", S}, {"SP", I}, {"OT", D}, {"BT", D}}}},
    {"TEMP", {{{"TP", S}, {"TO", D}, {"TN", D}, {"TL", D}, {"TH", D}}}},
    {"TSDF", {{{"ZI", T}, {"NR", I}, {"TP", S}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"TSDFD", {{{"TP", S}, {"NR", I}, {"SD", S}, {"SP", I}, {"VD", D}}}},
    {"TSDFW", {{{"TP", S}, {"NR", I}, {"WN", I}, {"WD", T}, {"VD", D}}}},
    {"UOU2T14D", {{{"TP", S}, {"NR", I}, {"SD", S}, {"FT", T}, {"OU", D}}}},
    {"UOU2T52W", {{{"TP", S}, {"NR", I}, {"WN", I}, {"CY", I}, {"FT", T}, {"OU", D}}}},
    {"WINDFOR", {{{"TP", S}, {"NR", I}, {"SD", S}, {"SP", I}, {"VG", D}, {"TR", I}}}},
};

// ID is the column "id"; every "Subject" in a name becomes "subject".
std::string ColumnName(std::string_view field) {
  // Only the whole name "ID" is matched, so "MessageId" keeps its spelling.
  if (field == "ID") return "id";
  std::string out(field);
  // The search resumes at the place just replaced. It still moves on, because the search is
  // case-sensitive and "subject" no longer matches "Subject".
  for (std::size_t at = out.find("Subject"); at != std::string::npos; at = out.find("Subject", at)) {
    out.replace(at, 7, "subject");
  }
  return out;
}

// Builds the flow's upsert with numbered placeholders. Whoever runs it must bind the values in the
// order of flow.fields, leaving out the Identity field. For FREQ, CreatedAt is $1, Subject $6, TS
// $7 and SF $8.
std::string InsertSql(const FlowRecord& flow) {
  std::string columns, values, updates;
  // Counts the columns written so far, not the fields visited, so skipping a field leaves no gap
  // in the placeholder numbers.
  int n = 0;
  for (const Field& f : flow.fields) {
    // The database generates this column: PostgreSQL refuses an explicit value for GENERATED
    // ALWAYS AS IDENTITY unless the statement overrides it.
    if (f.kind == FieldKind::Identity) continue;
    const std::string col = QuoteIdent(f.column);
    if (n > 0) {
      columns += ", ";
      values += ", ";
    }
    columns += col;
    values += fmt::format("${}", ++n);
    // CreatedAt is inserted but left out of the update list, so a row updated on conflict keeps
    // the creation time it already has.
    if (f.name != "CreatedAt") {
      // This list needs its own separator test: CreatedAt has already raised n without adding
      // anything here, so testing n would start the list with a comma.
      if (!updates.empty()) updates += ", ";
      // EXCLUDED is PostgreSQL's name for the row that was proposed for insertion, so each column
      // takes the new value.
      updates += fmt::format("{0} = EXCLUDED.{0}", col);
    }
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}",
                     QuoteIdent(flow.name), columns, values, QuoteIdent("id"), updates);
}

// Puts seven common fields ahead of the flow's own. The order of the add calls fixes the
// placeholder numbers, so inserting or moving one shifts the parameters of every flow.
FlowRecord MakeRecord(const FlowDef& def) {
  FlowRecord r;
  r.name = def.name;
  auto add = [&](std::string_view name, std::string_view key, FieldKind kind) {
    r.fields.push_back(Field{std::string(name), std::string(key), ColumnName(name), kind});
  };
  add("ID", "ID", FieldKind::Identity);
  add("CreatedAt", "CreatedAt", FieldKind::Instant);
  add("UpdatedAt", "UpdatedAt", FieldKind::Instant);
  // The key may differ from the name: MessageType goes with the key "flow", while the column comes
  // from the name.
  add("MessageType", "flow", FieldKind::Text);
  add("PubTs", "pubTs", FieldKind::Timestamp);
  add("MessageId", "messageId", FieldKind::Text);
  add("Subject", "subject", FieldKind::Text);
  for (const FieldDef& f : def.fields) {
    // Stops at the unused tail; without this, each empty entry would become a field with an empty
    // column name.
    if (f.code.empty()) break;
    add(f.code, f.code, f.kind);
  }
  // Must come last, since the statement is generated from the fields gathered above.
  r.insertSql = InsertSql(r);
  return r;
}

}  // namespace

// Built on the first call, which C++ makes safe between threads, and unchanged afterwards, so
// references and pointers to its records stay valid while the program runs.
const std::vector<FlowRecord>& Catalogue() {
  static const std::vector<FlowRecord> records = [] {
    std::vector<FlowRecord> out;
    for (const FlowDef& def : kFlows) out.push_back(MakeRecord(def));
    return out;
  }();
  return records;
}

// Matches the exact, case-sensitive name and returns nullptr for an unknown one. The record
// belongs to the catalogue; callers must not delete it.
const FlowRecord* FindFlow(std::string_view name) {
  // std::less<> lets the map be searched with a string_view without building a std::string.
  static const std::map<std::string, const FlowRecord*, std::less<>> byName = [] {
    std::map<std::string, const FlowRecord*, std::less<>> out;
    // The loop variable has to be a reference: the map keeps the address, and that of a copy would
    // dangle.
    for (const FlowRecord& r : Catalogue()) out.emplace(r.name, &r);
    return out;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// The names keep the order of kFlows, and are copied once on the first call.
const std::vector<std::string>& FlowNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const FlowRecord& r : Catalogue()) out.push_back(r.name);
    return out;
  }();
  return names;
}

// Gives the PostgreSQL column type. Timestamp fields are stored as text, and only Instant becomes
// a timestamptz.
std::string_view ColumnType(FieldKind kind) {
  switch (kind) {
    case FieldKind::Identity: return "BIGINT NOT NULL GENERATED ALWAYS AS IDENTITY";
    case FieldKind::Instant: return "timestamptz";
    case FieldKind::Text: return "text";
    case FieldKind::Integer: return "bigint";
    case FieldKind::Decimal: return "decimal";
    case FieldKind::Timestamp: return "text";
  }
  // Reached only by a value outside the cases above. Leaving out a default lets compilers warn
  // when a new FieldKind is not handled.
  return "text";
}

// Quoting preserves case, as PostgreSQL folds unquoted identifiers to lower case. This is for
// identifiers, not for string values, which take single quotes.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled so that it does not end the identifier: a"b becomes
    // "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace voltarine::loading
