// The packed rows JSON: the writer (rows in, packed bytes out) and the
// reader (packed bytes in, the rows JSON out a piece at a time).
#include "transform/packed_json.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "transform/rows_json.h"

namespace voltarine::transform {
namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// Reads an LEB128 number at in[at], moving at past it; nullopt when it is
// cut short or does not fit 64 bits.
std::optional<std::uint64_t> readNumber(std::string_view in, std::size_t& at) {
  std::uint64_t n = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return n;
  }
  return std::nullopt;
}

// Collects the text of the rows: literal text as it comes, each shared
// field's member once as a piece, and the steps that put them together.
class PackedWriter {
 public:
  // The first piece of shared's members, adding them on its first use.
  std::size_t PiecesOf(const Map& shared, bool& tooDeep) {
    if (&shared == lastShared_) return lastFirstPiece_;
    lastShared_ = &shared;
    lastFirstPiece_ = pieceCount_;
    std::string member;
    for (const auto& [key, value] : shared) {
      member.clear();
      if (!AppendJsonMember(member, key, value)) tooDeep = true;
      appendNumber(pieces_, member.size());
      pieces_ += member;
      ++pieceCount_;
    }
    return lastFirstPiece_;
  }

  std::string& literal() { return literal_; }

  void Piece(std::size_t index) {
    flushLiteral();
    appendNumber(steps_, 2 * static_cast<std::uint64_t>(index) + 1);
  }

  std::string Finish() {
    flushLiteral();
    std::string out(kPackedJsonMagic);
    appendNumber(out, pieceCount_);
    out.reserve(out.size() + pieces_.size() + steps_.size());
    out += pieces_;
    out += steps_;
    return out;
  }

 private:
  void flushLiteral() {
    if (literal_.empty()) return;
    appendNumber(steps_, 2 * static_cast<std::uint64_t>(literal_.size()));
    steps_ += literal_;
    literal_.clear();
  }

  std::string pieces_;
  std::string steps_;
  std::string literal_;
  std::size_t pieceCount_ = 0;
  const Map* lastShared_ = nullptr;
  std::size_t lastFirstPiece_ = 0;
};

// A row object as EncodeRowsJson writes it, its shared fields as pieces.
void writeRow(PackedWriter& out, const Row& row, bool& tooDeep) {
  const std::size_t firstPiece = row.shared ? out.PiecesOf(*row.shared, tooDeep) : 0;
  std::size_t sharedSeen = 0;
  bool first = true;
  out.literal() += '{';
  ForEachField(row, [&](std::string_view key, const Value& value, bool fromShared) {
    if (!first) out.literal() += ',';
    first = false;
    if (fromShared) {
      // Every shared field is visited, in the shared map's order.
      out.Piece(firstPiece + sharedSeen++);
    } else if (!AppendJsonMember(out.literal(), key, value)) {
      tooDeep = true;
    }
    return true;
  });
  out.literal() += '}';
}

Error damaged(std::string_view what) {
  return Error(fmt::format("packed message damaged: {}", what), ErrorKind::kQueueFailure);
}

}  // namespace

Result<std::string> EncodeRowsPacked(const std::vector<Row>& rows) {
  PackedWriter out;
  bool tooDeep = false;
  out.literal() += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.literal() += ',';
    writeRow(out, rows[i], tooDeep);
  }
  out.literal() += ']';
  if (tooDeep) return Failf("rows nested deeper than {} levels", kMaxJsonDepth);
  return out.Finish();
}

Result<std::string> EncodeRowsForQueue(const std::vector<Row>& rows) {
  return rows.size() < kPackFromRows ? EncodeRowsJson(rows) : EncodeRowsPacked(rows);
}

bool IsPackedJson(std::string_view stored) { return stored.starts_with(kPackedJsonMagic); }

Result<PackedJsonReader> PackedJsonReader::Open(std::string_view packed) {
  if (!IsPackedJson(packed)) return std::unexpected(damaged("no packed header"));
  std::size_t at = kPackedJsonMagic.size();
  PackedJsonReader reader;
  std::optional<std::uint64_t> count = readNumber(packed, at);
  if (!count || *count > packed.size()) return std::unexpected(damaged("piece count"));
  reader.pieces_.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::optional<std::uint64_t> length = readNumber(packed, at);
    if (!length || *length > packed.size() - at) return std::unexpected(damaged("piece cut short"));
    reader.pieces_.push_back(packed.substr(at, *length));
    at += *length;
  }
  reader.steps_ = packed.substr(at);
  for (std::size_t step = 0; step < reader.steps_.size();) {
    std::optional<std::uint64_t> n = readNumber(reader.steps_, step);
    if (!n) return std::unexpected(damaged("step cut short"));
    if (*n % 2 == 1) {
      if (*n / 2 >= reader.pieces_.size()) return std::unexpected(damaged("step names no piece"));
      reader.size_ += reader.pieces_[*n / 2].size();
      continue;
    }
    if (*n / 2 > reader.steps_.size() - step) return std::unexpected(damaged("text cut short"));
    reader.size_ += *n / 2;
    step += *n / 2;
  }
  return reader;
}

std::size_t PackedJsonReader::Read(std::string& out, std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  std::size_t written = 0;
  while (written < max) {
    if (pending_.empty()) {
      if (next_ >= steps_.size()) break;
      const std::uint64_t n = *readNumber(steps_, next_);  // checked by Open
      if (n % 2 == 1) {
        pending_ = pieces_[n / 2];
      } else {
        pending_ = steps_.substr(next_, n / 2);
        next_ += n / 2;
      }
      continue;
    }
    const std::size_t take = std::min(pending_.size(), max - written);
    out.append(pending_.substr(0, take));
    pending_.remove_prefix(take);
    written += take;
  }
  return written;
}

}  // namespace voltarine::transform
