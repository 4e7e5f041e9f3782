// Reading and writing arrays in the .npy file format, as far as the
// command-line tool needs it.
//
// A file is the magic "\x93NUMPY", a major and a minor version byte, the
// header length (2 bytes little-endian in version 1, 4 bytes in versions 2
// and 3), the header, then the raw elements. The header is a Python dict
// literal with exactly the keys 'descr' (the dtype: byte order '<', '>',
// '=' or '|', kind and size, e.g. '<f4'), 'fortran_order' (True or False)
// and 'shape' (a tuple of integers), padded with spaces and ended by a
// newline so that the elements start at a multiple of 64 bytes.
//
// The reader accepts float32, float64, int32 and int64 elements in either
// byte order and C order, and converts them to float32; every other dtype, a
// Fortran-order array, a malformed header and a data size that does not
// match the shape are errors with a message, never a crash. The writer
// writes float32 in C order, little-endian, version 1.0 (2.0 when the
// header would not fit a 2-byte length).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_tool::npy {

// An array read from a file, converted to float32.
struct Array {
  std::vector<std::size_t> shape;
  std::vector<float> data;
  // The dtype the elements were converted from ("float64", "int32", "int64"), or
  // empty for float32.
  std::string converted_from;
};

// Parses the bytes of a whole .npy file.
std::expected<Array, std::string> parse(std::string_view bytes);

// Reads and parses a file; a file that cannot be read fails with the system
// error text.
std::expected<Array, std::string> read_file(const std::string& path);

// The header dict text, unpadded: {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
std::string header_dict(std::string_view descr, const std::vector<std::size_t>& shape);

// A whole file: `raw` (the elements' bytes, already in the order `descr`
// says) under a header for `descr` and `shape`.
std::string serialize_raw(std::string_view descr, const std::vector<std::size_t>& shape,
                          std::string_view raw);

// A whole float32 file; `data` holds the product of `shape` elements.
std::string serialize(const std::vector<std::size_t>& shape, const float* data);

// Writes serialize(shape, data) to `path`; fails with the system error text.
std::expected<void, std::string> write_file(const std::string& path,
                                            const std::vector<std::size_t>& shape,
                                            const float* data);

}  // namespace quarn_tool::npy
