/*
 * Reads and writes .npy arrays as byte strings. parse checks the magic and version, reads the
 * little-endian header length, and hands the header text to a small recursive-descent parser that
 * fills at most one value per allowed key. It then validates dtype, memory order and shape,
 * requires the data to be exactly the shape's byte size, and converts every element to float.
 * read_file loads a whole file and calls parse. Writing runs header_dict, serialize_raw (padding
 * and version choice), serialize (little-endian float32 bytes), then write_file.
 */
#include "quarn/npy.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarn_tool::npy {

namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
// Magic, two version bytes and the shortest length field.
constexpr std::size_t kPreludeV1 = kMagic.size() + 2 + 2;
// 12 bytes: versions 2 and 3 use a 4-byte header length.
constexpr std::size_t kPreludeV2 = kMagic.size() + 2 + 4;
// The multiple of bytes at which serialize_raw makes the element data begin.
constexpr std::size_t kAlignment = 64;

using Error = std::unexpected<std::string>;

// Shape for messages, e.g. {2, 3} gives "[2, 3]".
std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// ------------------------------------------------------------ header dict

// The few Python literal values a header holds. A tuple's items are only
// kept when they are integers: shapes are the only tuples a header needs.
struct Tuple {
  // Only the integer items, in order; a nested sequence or a string is dropped from here.
  std::vector<std::size_t> items;
  // Set to false by any non-integer item, so a shape like (2, 'a') can be rejected even though
  // `items` holds only {2}.
  bool all_integers = true;
};
using Value = std::variant<std::string, bool, std::size_t, Tuple>;

// An empty optional means the key did not appear; the parser rejects a second occurrence.
struct Header {
  std::optional<Value> descr;
  std::optional<Value> fortran_order;
  std::optional<Value> shape;
};

// Recursive-descent parser over `text_`, with `pos_` as the cursor; the viewed text is not owned
// and must outlive the parser.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : text_(text) {}

  // Accepts a trailing comma before `}`, as in "{'descr': '<f4', }", and accepts an empty dict;
  // parse() checks for absent keys afterwards.
  std::expected<Header, std::string> parse() {
    Header header;
    skip_ws();
    if (!consume('{')) return malformed("expected `{`");
    while (true) {
      skip_ws();
      if (consume('}')) break;
      auto key = parse_string();
      if (!key) return malformed("expected a quoted key");
      skip_ws();
      if (!consume(':')) return malformed(fmt::format("expected `:` after '{}'", *key));
      auto value = parse_value();
      // Errors from values are already prefixed, so they are passed on unchanged.
      if (!value) return Error(std::move(value.error()));
      std::optional<Value>* slot = nullptr;
      if (*key == "descr") slot = &header.descr;
      if (*key == "fortran_order") slot = &header.fortran_order;
      if (*key == "shape") slot = &header.shape;
      if (slot == nullptr) return malformed(fmt::format("unexpected key '{}'", *key));
      if (slot->has_value()) return malformed(fmt::format("duplicate key '{}'", *key));
      *slot = std::move(*value);
      skip_ws();
      if (consume(',')) continue;
      skip_ws();
      if (consume('}')) break;
      return malformed("expected `,` or `}` after a value");
    }
    // Only the padding may follow the dict.
    skip_ws();
    // Whitespace skipping absorbs the spaces and newline of the padding; any other character after
    // `}` fails.
    if (pos_ != text_.size()) return malformed("unexpected text after the dict");
    return header;
  }

 private:
  static Error malformed(std::string what) { return Error("malformed header: " + what); }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Plain prefix match: "Truex" consumes "True" and leaves "x", which then fails as an unexpected
  // character.
  bool consume_word(std::string_view word) {
    if (text_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // A quoted string without escapes, which no dtype or key needs.
  std::optional<std::string> parse_string() {
    // Either quote may open a string, and the same quote must close it.
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(pos_, end - pos_));
    // The cursor is not advanced on rejection; the caller reports an error anyway.
    if (value.find('\\') != std::string::npos) return std::nullopt;
    pos_ = end + 1;
    return value;
  }

  std::expected<std::size_t, std::string> parse_integer() {
    const std::size_t start = pos_;
    std::size_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::size_t>(text_[pos_] - '0');
      // Rejects the digit when value * 10 + digit would exceed the size_t maximum, tested without
      // overflowing. A leading '-' never reaches here, so negative numbers fail as "expected a
      // value".
      if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10)
        return malformed("integer out of range");
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return malformed("expected a value");
    return value;
  }

  std::expected<Value, std::string> parse_value() {
    skip_ws();
    if (pos_ >= text_.size()) return malformed("expected a value");
    const char c = text_[pos_];
    if (c == '\'' || c == '"') {
      auto text = parse_string();
      if (!text) return malformed("unterminated string");
      return Value(std::move(*text));
    }
    if (consume_word("True")) return Value(true);
    if (consume_word("False")) return Value(false);
    // '(' and '[' both yield a Tuple, and the closing bracket must match the opener.
    if (c == '(' || c == '[') return parse_sequence(c == '(' ? ')' : ']');
    if (c >= '0' && c <= '9') {
      auto number = parse_integer();
      if (!number) return Error(std::move(number.error()));
      return Value(*number);
    }
    return malformed("expected a value");
  }

  // Skips the opening bracket. "(3,)" gives items {3}; "()" gives no items with all_integers still
  // true, which parse() reads as a 0-d shape.
  std::expected<Value, std::string> parse_sequence(char close) {
    ++pos_;
    Tuple tuple;
    while (true) {
      skip_ws();
      if (consume(close)) break;
      auto item = parse_value();
      if (!item) return Error(std::move(item.error()));
      // A non-integer item does not stop the sequence from parsing; it only clears all_integers.
      if (const auto* number = std::get_if<std::size_t>(&*item)) {
        tuple.items.push_back(*number);
      } else {
        tuple.all_integers = false;
      }
      skip_ws();
      if (consume(',')) continue;
      skip_ws();
      if (consume(close)) break;
      return malformed(fmt::format("expected `,` or `{}`", close));
    }
    return Value(std::move(tuple));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ------------------------------------------------------------ elements

enum class Kind { Float32, Float64, Int32, Int64 };

// `big_endian` is the byte order of the file's elements, resolved from the descr's order
// character.
struct DType {
  Kind kind;
  bool big_endian;
};

std::size_t item_size(Kind kind) {
  switch (kind) {
    case Kind::Float32:
      return 4;
    case Kind::Float64:
      return 8;
    case Kind::Int32:
      return 4;
    case Kind::Int64:
      return 8;
  }
  // Reached only for a value outside the enum.
  std::abort();
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
  }
  std::abort();
}

// Exactly three characters are accepted: an order of '<', '>' or '=', then f4, f8, i4 or i8. '>i8'
// gives big-endian Int64; '|' and other sizes such as '<f2' are unsupported.
std::expected<DType, std::string> dtype_from(std::string_view descr) {
  auto unsupported = [&] {
    return Error(
        fmt::format("unsupported dtype '{}' (expected float32, float64, int32 or int64)", descr));
  };
  if (descr.size() != 3) return unsupported();
  const char order = descr[0];
  if (order != '<' && order != '>' && order != '=') return unsupported();
  // '=' is the machine's own order.
  const bool big_endian = order == '>' || (order == '=' && std::endian::native == std::endian::big);
  const std::string_view type = descr.substr(1);
  if (type == "f4") return DType{Kind::Float32, big_endian};
  if (type == "f8") return DType{Kind::Float64, big_endian};
  if (type == "i4") return DType{Kind::Int32, big_endian};
  if (type == "i8") return DType{Kind::Int64, big_endian};
  return unsupported();
}

// Reads one element of `size` bytes as an unsigned integer in the given order.
template <class U>
U load(const char* bytes, bool big_endian) {
  U value;
  // memcpy reads from any byte offset, whatever the alignment of the data.
  std::memcpy(&value, bytes, sizeof(U));
  // Bytes are swapped only when the file's order differs from the host's.
  if (big_endian != (std::endian::native == std::endian::big)) value = std::byteswap(value);
  return value;
}

// A double rounded to the nearest float, out-of-range values to infinity,
// without the undefined behaviour of a cast that overflows.
float narrow(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two rounds up.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN and every value within float range go through the plain cast.
  if (std::isnan(value) || std::fabs(value) <= kMax) return static_cast<float>(value);
  // A value past float's maximum but below kOverflow clamps to the maximum; one at or beyond
  // kOverflow becomes infinity.
  const float limit = std::fabs(value) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                    : std::numeric_limits<float>::max();
  // The sign is kept, so a large negative double gives -infinity or -max.
  return std::copysign(limit, static_cast<float>(std::signbit(value) ? -1 : 1));
}

float element(const char* bytes, DType dtype) {
  switch (dtype.kind) {
    case Kind::Float32:
      // float32 bits are reinterpreted as they are, with no conversion.
      return std::bit_cast<float>(load<std::uint32_t>(bytes, dtype.big_endian));
    case Kind::Float64:
      return narrow(std::bit_cast<double>(load<std::uint64_t>(bytes, dtype.big_endian)));
    case Kind::Int32:
      // Integers of magnitude above 2^24 may round, e.g. 16777217 becomes 16777216.
      return static_cast<float>(
          std::bit_cast<std::int32_t>(load<std::uint32_t>(bytes, dtype.big_endian)));
    case Kind::Int64:
      return static_cast<float>(
          std::bit_cast<std::int64_t>(load<std::uint64_t>(bytes, dtype.big_endian)));
  }
  std::abort();
}

// The element count of `shape`, or nothing when its byte size overflows.
std::optional<std::size_t> element_count(const std::vector<std::size_t>& shape, std::size_t item) {
  // A 0-d shape gives a count of 1.
  std::size_t count = 1;
  for (std::size_t extent : shape) {
    // The test keeps count * extent * item within size_t. A zero extent skips it, which also
    // avoids dividing by zero; the count then stays 0 for the rest of the shape.
    if (extent != 0 && count > std::numeric_limits<std::size_t>::max() / item / extent)
      return std::nullopt;
    count *= extent;
  }
  return count;
}

}  // namespace

std::expected<Array, std::string> parse(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || !bytes.starts_with(kMagic))
    return Error("not a .npy file (bad magic)");
  // At least 10 bytes are needed before the version bytes and the 2-byte length can be read.
  if (bytes.size() < kPreludeV1) return Error("truncated header");
  // Bytes 6 and 7 follow the 6-byte magic.
  const auto major = static_cast<unsigned char>(bytes[6]);
  const auto minor = static_cast<unsigned char>(bytes[7]);
  // Majors 1 to 3 with minor 0 are accepted.
  if (major < 1 || major > 3 || minor != 0)
    return Error(fmt::format("unsupported .npy version {}.{}", major, minor));

  std::size_t prelude = kPreludeV1;
  // The length is always little-endian, whatever the host.
  std::size_t header_length = load<std::uint16_t>(bytes.data() + 8, false);
  if (major >= 2) {
    if (bytes.size() < kPreludeV2) return Error("truncated header");
    prelude = kPreludeV2;
    header_length = load<std::uint32_t>(bytes.data() + 8, false);
  }
  // The earlier size checks ensure bytes.size() >= prelude, so this subtraction cannot wrap.
  if (bytes.size() - prelude < header_length) return Error("truncated header");

  // The header text is exactly header_length bytes, padding and newline included.
  auto header = HeaderParser(bytes.substr(prelude, header_length)).parse();
  if (!header) return Error(std::move(header.error()));
  if (!header->descr) return Error("malformed header: no 'descr'");
  if (!header->fortran_order) return Error("malformed header: no 'fortran_order'");
  if (!header->shape) return Error("malformed header: no 'shape'");

  const auto* descr = std::get_if<std::string>(&*header->descr);
  if (descr == nullptr)
    return Error("unsupported dtype (expected float32, float64, int32 or int64)");
  auto dtype = dtype_from(*descr);
  if (!dtype) return Error(std::move(dtype.error()));

  const auto* fortran = std::get_if<bool>(&*header->fortran_order);
  if (fortran == nullptr) return Error("malformed header: 'fortran_order' is not True or False");
  if (*fortran) return Error("Fortran-order arrays are not supported (expected C order)");

  Array array;
  // A tuple of integers is the shape. A bare integer is taken as a 1-d shape. A tuple holding
  // anything else is rejected.
  if (const auto* tuple = std::get_if<Tuple>(&*header->shape); tuple && tuple->all_integers) {
    array.shape = tuple->items;
  } else if (const auto* extent = std::get_if<std::size_t>(&*header->shape)) {
    array.shape = {*extent};
  } else {
    return Error("malformed header: 'shape' is not a tuple of integers");
  }

  const std::size_t item = item_size(dtype->kind);
  const auto count = element_count(array.shape, item);
  if (!count) return Error(fmt::format("shape {} is too large", shape_text(array.shape)));
  const std::size_t needed = *count * item;
  const std::size_t present = bytes.size() - prelude - header_length;
  // The sizes must match exactly: extra trailing bytes are an error, as are missing ones.
  if (present != needed) {
    return Error(fmt::format("data is {}: shape {} of {} needs {} bytes, the file has {}",
                             present < needed ? "truncated" : "longer than the shape",
                             shape_text(array.shape), kind_name(dtype->kind), needed, present));
  }

  const char* data = bytes.data() + prelude + header_length;
  array.data.resize(*count);
  // Elements are in C order, so element i sits at byte offset i * item and keeps its place.
  for (std::size_t i = 0; i < *count; ++i) array.data[i] = element(data + i * item, *dtype);
  // Left empty for float32.
  if (dtype->kind != Kind::Float32) array.converted_from = kind_name(dtype->kind);
  return array;
}

std::expected<Array, std::string> read_file(const std::string& path) {
  // stdio rather than streams: a read error (a directory, say) is a value
  // here, where a stream buffer may throw.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // Reports errno as set by fopen.
  if (file == nullptr) return Error(std::system_category().message(errno));
  std::string bytes;
  // A 64 KiB buffer on the stack.
  char chunk[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  // errno is captured before fclose has a chance to change it.
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) return Error(std::system_category().message(error));
  return parse(bytes);
}

// Shape {5} gives "(5,)", {} gives "()", and {2, 3} gives "(2, 3)".
std::string header_dict(std::string_view descr, const std::vector<std::size_t>& shape) {
  // A one-element tuple needs its trailing comma in Python syntax.
  std::string dims = fmt::format("{}", fmt::join(shape, ", "));
  if (shape.size() == 1) dims += ",";
  return fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", descr, dims);
}

std::string serialize_raw(std::string_view descr, const std::vector<std::size_t>& shape,
                          std::string_view raw) {
  const std::string dict = header_dict(descr, shape);
  // Pad with spaces and a final newline so that the elements start on a
  // 64-byte boundary.
  auto padded_length = [&](std::size_t prelude) {
    // The +1 counts the newline. A 70-character dict under the 10-byte prelude is 81 bytes
    // unpadded, rounds up to 128, and so gives a header_length of 118.
    const std::size_t unpadded = prelude + dict.size() + 1;
    return (unpadded + kAlignment - 1) / kAlignment * kAlignment - prelude;
  };
  std::size_t header_length = padded_length(kPreludeV1);
  // Above 65535 the length no longer fits 2 bytes, so it is recomputed for the 12-byte prelude of
  // version 2.
  const bool v2 = header_length > std::numeric_limits<std::uint16_t>::max();
  if (v2) header_length = padded_length(kPreludeV2);

  std::string out(kMagic);
  out.push_back(static_cast<char>(v2 ? 2 : 1));
  out.push_back(0);
  // The length is written little-endian, in 2 or 4 bytes.
  for (std::size_t b = 0; b < (v2 ? 4u : 2u); ++b)
    out.push_back(static_cast<char>((header_length >> (8 * b)) & 0xFF));
  out += dict;
  // Spaces fill the header up to the newline. In the 70-character example this is 118 - 70 - 1 =
  // 47 spaces.
  out.append(header_length - dict.size() - 1, ' ');
  out.push_back('\n');
  // `raw` is appended as it is, with no check against `shape`.
  out += raw;
  return out;
}

std::string serialize(const std::vector<std::size_t>& shape, const float* data) {
  std::size_t count = 1;
  // An empty shape gives a count of 1, a scalar.
  for (std::size_t extent : shape) count *= extent;
  std::string raw(count * sizeof(float), '\0');
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(data[i]);
    // Bytes are stored little-endian to match the "<f4" descr on any host.
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(raw.data() + i * sizeof(float), &bits, sizeof bits);
  }
  return serialize_raw("<f4", shape, raw);
}

std::expected<void, std::string> write_file(const std::string& path,
                                            const std::vector<std::size_t>& shape,
                                            const float* data) {
  const std::string bytes = serialize(shape, data);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Error(std::system_category().message(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // errno from a failed fwrite is kept before fclose runs.
  const int error = written ? 0 : errno;
  // A failure in fclose, which may be flushing buffered data, is reported only when the write
  // itself succeeded; otherwise the write error is returned.
  if (std::fclose(file) != 0 && written) return Error(std::system_category().message(errno));
  if (!written) return Error(std::system_category().message(error));
  return {};
}

}  // namespace quarn_tool::npy
