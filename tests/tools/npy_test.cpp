// The .npy module: the files shipped for the command-line tests, checked
// byte for byte against the format's layout built here by hand; reading
// every accepted dtype and byte order; and a clear error for every kind of
// malformed file. QUARN_BLESS=1 rewrites the shipped files from the writer
// (and the hand-made ones the writer cannot produce); check them with the
// layout test before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/npy.h"
#include "support/golden_file.h"

namespace {

namespace npy = quarn_tool::npy;

// A whole file laid out by hand: the magic "\x93NUMPY", version 1.0, the
// header length as 2 little-endian bytes, then the dict padded with spaces
// and a final newline to a multiple of 64 bytes from the file's start, then
// the raw elements.
std::string npy_file(std::string_view dict, std::string_view raw) {
  // Checks quarn_tool::npy against files built byte by byte here: npy_file lays out a version 1.0
  // file from a header dict and raw element bytes, and element_bytes turns typed values into those
  // raw bytes in either byte order. The shipped-file test compares serialize_raw's output and the
  // files under tests/tools/data with that layout through expect_golden_file. The other tests feed
  // npy_file's output to parse and check the shape, the float values, the converted_from dtype
  // name or the exact error text, and read_file and write_file are tried on a missing path and a
  // directory.
  std::string header(dict);
  // 10 counts the magic, the two version bytes and the two length bytes; for a.npy's 59-byte dict
  // that is 10 + 59 + 1 = 70, so 58 spaces are added, the header is 118 bytes and the elements
  // start at 128.
  const std::size_t unpadded = 10 + header.size() + 1;
  // The outer % 64 makes the padding 0, not 64, when the length is already a multiple of 64.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  // Low byte first, then high byte; a header of 65536 bytes or more does not fit this version 1.0
  // field.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  return out + header + std::string(raw);
}

// The elements' bytes, little-endian unless `big` is set.
template <class T>
std::string element_bytes(const std::vector<T>& values, bool big = false) {
  std::string out;
  for (T value : values) {
    char bytes[sizeof(T)];
    // memcpy takes the value's bytes in the host's order, so the default is little-endian on a
    // little-endian host and `big` reverses each element.
    std::memcpy(bytes, &value, sizeof(T));
    if (big) std::reverse(bytes, bytes + sizeof(T));
    out.append(bytes, sizeof(T));
  }
  return out;
}

std::string data_dir() {
  return std::string(QUARN_SOURCE_DIR) + "/tests/tools/data/";
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Shipped {
  std::string name;
  std::string dict;  // written out in full, as the layout requires
  std::string descr;
  std::vector<std::size_t> shape;
  std::string raw;
  bool from_writer = true;  // the writer cannot set fortran_order
};

// The Fortran file holds the same 2×3 matrix as a.npy column by column; a_truncated is still
// compared with the writer, so serialize_raw must write raw bytes shorter than the shape calls for
// without complaint.
std::vector<Shipped> shipped_files() {
  return {
      {"a.npy",
       "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }",
       "<f4",
       {2, 3},
       element_bytes<float>({1, 2, 3, 4, 5, 6})},
      {"b.npy",
       "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }",
       "<f4",
       {3, 2},
       element_bytes<float>({7, 8, 9, 10, 11, 12})},
      {"v.npy",
       "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }",
       "<f4",
       {3},
       element_bytes<float>({0.5f, -1, 2})},
      {"s.npy",
       "{'descr': '<f4', 'fortran_order': False, 'shape': (), }",
       "<f4",
       {},
       element_bytes<float>({5})},
      {"a_f64.npy",
       "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }",
       "<f8",
       {2, 3},
       element_bytes<double>({1, 2, 3, 4, 5, 6})},
      {"b_i32.npy",
       "{'descr': '<i4', 'fortran_order': False, 'shape': (3, 2), }",
       "<i4",
       {3, 2},
       element_bytes<std::int32_t>({7, 8, 9, 10, 11, 12})},
      {"a_i64.npy",
       "{'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }",
       "<i8",
       {2, 3},
       element_bytes<std::int64_t>({1, 2, 3, 4, 5, 6})},
      {"a_fortran.npy",
       "{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }",
       "<f4",
       {2, 3},
       element_bytes<float>({1, 4, 2, 5, 3, 6}),
       false},
      // Two elements short of its shape.
      {"a_truncated.npy",
       "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }",
       "<f4",
       {2, 3},
       element_bytes<float>({1, 2, 3, 4}),
       true},
  };
}

TEST(Npy, ShippedFilesFollowTheLayout) {
  for (const Shipped& file : shipped_files()) {
    const std::string expected = npy_file(file.dict, file.raw);
    if (file.from_writer) {
      // Only from_writer files are checked against serialize_raw; every file, the hand-made ones
      // included, is compared with its shipped copy.
      EXPECT_EQ(npy::serialize_raw(file.descr, file.shape, file.raw), expected) << file.name;
    }
    quarn_test::expect_golden_file(data_dir() + file.name, expected, file.name);
  }

  // One file spelled out: a 59-byte dict padded to a 118-byte header, so the
  // elements start at byte 128.
  const std::string a = read_bytes(data_dir() + "a.npy");
  // The 24 bytes are six 4-byte floats after the 128-byte header.
  ASSERT_EQ(a.size(), 128u + 24u);
  EXPECT_EQ(a.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The header length 118 is stored low byte first, with the high byte zero.
  EXPECT_EQ(static_cast<unsigned char>(a[8]), 118);
  EXPECT_EQ(a[9], '\0');
  EXPECT_EQ(a.substr(10, 59), "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }");
  EXPECT_EQ(a.substr(69, 58), std::string(58, ' '));
  EXPECT_EQ(a[127], '\n');
  EXPECT_EQ(a.substr(128, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f
}

TEST(Npy, WriterRoundTripsEveryRank) {
  // {} is a scalar, whose element count is the empty product 1; {0} and {2, 0, 3} hold no
  // elements, so only the header is written.
  const std::vector<std::vector<std::size_t>> shapes = {{}, {0}, {3}, {2, 0, 3}, {2, 3, 4}};
  for (const auto& shape : shapes) {
    std::size_t count = 1;
    for (std::size_t extent : shape) count *= extent;
    std::vector<float> values(count);
    // Multiples of -0.25 are exact in float, so the round trip can use exact equality.
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * -0.25f;
    const std::string bytes = npy::serialize(shape, values.data());
    // Whatever the rank, the header alone is a multiple of 64 bytes.
    EXPECT_EQ((bytes.size() - count * 4) % 64, 0u);
    auto array = npy::parse(bytes);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->shape, shape);
    EXPECT_EQ(array->data, values);
    // float32 data needs no conversion, so converted_from stays empty.
    EXPECT_EQ(array->converted_from, "");
  }
}

TEST(Npy, ReadsEveryAcceptedDtype) {
  struct Case {
    std::string descr;
    std::string raw;
    std::vector<float> expected;
    std::string converted_from;
  };
  // 16777217 is 2^24 + 1, which float cannot hold, so it reads as 16777216; 1e300 is beyond
  // float's range and becomes infinity; `=` with little-endian bytes reads like `<`.
  const std::vector<Case> cases = {
      {"<f4", element_bytes<float>({1.5f, -2}), {1.5f, -2}, ""},
      {">f4", element_bytes<float>({1.5f, -2}, true), {1.5f, -2}, ""},
      {"=f4", element_bytes<float>({1.5f, -2}), {1.5f, -2}, ""},
      {"<f8", element_bytes<double>({0.1, 1e300}), {0.1f, INFINITY}, "float64"},
      {">f8", element_bytes<double>({0.1, -3}, true), {0.1f, -3}, "float64"},
      {"<i4", element_bytes<std::int32_t>({-7, 16777217}), {-7, 16777216}, "int32"},
      {">i4", element_bytes<std::int32_t>({-7, 3}, true), {-7, 3}, "int32"},
      // numpy's default integer; beyond 2^24 the nearest float.
      {"<i8",
       element_bytes<std::int64_t>({-7, (std::int64_t{1} << 40) + 1}),
       {-7, 0x1p40f},
       "int64"},
      {">i8", element_bytes<std::int64_t>({INT64_MIN, 3}, true), {-0x1p63f, 3}, "int64"},
  };
  for (const Case& c : cases) {
    // Each case is a shape (2,) array of two elements of the case's dtype.
    const std::string dict =
        "{'descr': '" + c.descr + "', 'fortran_order': False, 'shape': (2,), }";
    auto array = npy::parse(npy_file(dict, c.raw));
    ASSERT_TRUE(array) << c.descr << ": " << array.error();
    EXPECT_EQ(array->shape, std::vector<std::size_t>{2}) << c.descr;
    EXPECT_EQ(array->data, c.expected) << c.descr;
    EXPECT_EQ(array->converted_from, c.converted_from) << c.descr;
  }

  // Keys in another order, double quotes, no trailing comma, a list shape
  // and a version 2 length field are all the same array.
  const std::string raw = element_bytes<float>({1, 2});
  auto reordered =
      npy::parse(npy_file(R"({"shape": [1, 2], "descr": "<f4", "fortran_order": False})", raw));
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->shape, (std::vector<std::size_t>{1, 2}));
  std::string v2 = npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", raw);
  // header is the padded dict length; version 2.0 stores it in 4 little-endian bytes, so the magic
  // and version are rewritten, two zero bytes follow the old length, and the same header and data
  // follow after 12 bytes, which parse accepts although the data no longer starts at a multiple of
  // 64.
  const std::size_t header = v2.size() - 10 - raw.size();
  v2 = std::string("\x93NUMPY\x02\x00", 8) + static_cast<char>(header & 0xFF) +
       static_cast<char>(header >> 8) + std::string(2, '\0') + v2.substr(10);
  auto version2 = npy::parse(v2);
  ASSERT_TRUE(version2) << version2.error();
  EXPECT_EQ(version2->data, (std::vector<float>{1, 2}));
}

TEST(Npy, MalformedFilesAreErrors) {
  const std::string f6 = element_bytes<float>({1, 2, 3, 4, 5, 6});
  // with_dict pairs any dict with the same 24 bytes of six floats, so only the header decides each
  // failure.
  auto with_dict = [&](std::string_view dict) { return npy_file(dict, f6); };
  const std::string good = with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }");
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Worked sizes: `header cut` keeps 60 bytes of a file whose header claims 118; `version 2 length
  // cut` ends after 10 of the 12 bytes a version 2 prefix needs; `data long` declares 5 floats, 20
  // bytes, but carries 24; `size overflow` is 2^62 × 8 elements, whose byte count does not fit 64
  // bits; a `-` does not start a value, so a negative extent fails as a missing value.
  const std::vector<Case> cases = {
      {"empty", "", "not a .npy file (bad magic)"},
      {"wrong magic", "\x93NUMPX" + good.substr(6), "not a .npy file (bad magic)"},
      {"text file", "descr,shape\n1,2\n", "not a .npy file (bad magic)"},
      {"no length", good.substr(0, 9), "truncated header"},
      {"version 4", good.substr(0, 6) + "\x04" + good.substr(7), "unsupported .npy version 4.0"},
      {"version 1.1", good.substr(0, 7) + "\x01" + good.substr(8), "unsupported .npy version 1.1"},
      {"header cut", good.substr(0, 60), "truncated header"},
      {"version 2 length cut", std::string("\x93NUMPY\x02\x00\x10\x00", 10), "truncated header"},
      {"not a dict", with_dict("descr: <f4"), "malformed header: expected `{`"},
      {"unquoted key", with_dict("{descr: '<f4'}"), "malformed header: expected a quoted key"},
      {"no colon", with_dict("{'descr' '<f4'}"), "malformed header: expected `:` after 'descr'"},
      {"bad value", with_dict("{'descr': <f4}"), "malformed header: expected a value"},
      {"unterminated", with_dict("{'descr': '<f4, 'fortran_order': False}"),
       "malformed header: expected `,` or `}` after a value"},
      {"missing close", with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3)"),
       "malformed header: expected `,` or `}` after a value"},
      {"text after dict", with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (6,), } x"),
       "malformed header: unexpected text after the dict"},
      {"extra key", with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (6,), 'x': 1}"),
       "malformed header: unexpected key 'x'"},
      {"duplicate key", with_dict("{'descr': '<f4', 'descr': '<f4'}"),
       "malformed header: duplicate key 'descr'"},
      {"no shape", with_dict("{'descr': '<f4', 'fortran_order': False}"),
       "malformed header: no 'shape'"},
      {"no descr", with_dict("{'fortran_order': False, 'shape': (6,)}"),
       "malformed header: no 'descr'"},
      {"no order", with_dict("{'descr': '<f4', 'shape': (6,)}"),
       "malformed header: no 'fortran_order'"},
      {"shape of strings", with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': ('2',)}"),
       "malformed header: 'shape' is not a tuple of integers"},
      {"negative extent", with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (-6,)}"),
       "malformed header: expected a value"},
      {"huge extent",
       with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,)}"),
       "malformed header: integer out of range"},
      {"order not a bool", with_dict("{'descr': '<f4', 'fortran_order': 0, 'shape': (6,)}"),
       "malformed header: 'fortran_order' is not True or False"},
      {"fortran order", with_dict("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3)}"),
       "Fortran-order arrays are not supported (expected C order)"},
      {"uint64", with_dict("{'descr': '<u8', 'fortran_order': False, 'shape': (3,)}"),
       "unsupported dtype '<u8' (expected float32, float64, int32 or int64)"},
      {"float16", with_dict("{'descr': '<f2', 'fortran_order': False, 'shape': (12,)}"),
       "unsupported dtype '<f2' (expected float32, float64, int32 or int64)"},
      {"bytes", with_dict("{'descr': '|u1', 'fortran_order': False, 'shape': (24,)}"),
       "unsupported dtype '|u1' (expected float32, float64, int32 or int64)"},
      {"structured", with_dict("{'descr': [('x', '<f4')], 'fortran_order': False, 'shape': (6,)}"),
       "unsupported dtype (expected float32, float64, int32 or int64)"},
      {"data short",
       npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", f6.substr(0, 20)),
       "data is truncated: shape [2, 3] of float32 needs 24 bytes, the file has 20"},
      {"data long", npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (5,), }", f6),
       "data is longer than the shape: shape [5] of float32 needs 20 bytes, the file has 24"},
      {"f8 short", with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }"),
       "data is truncated: shape [2, 3] of float64 needs 48 bytes, the file has 24"},
      {"size overflow",
       with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 8), }"),
       "shape [4611686018427387904, 8] is too large"},
  };
  for (const Case& c : cases) {
    auto array = npy::parse(c.bytes);
    // ASSERT_FALSE comes before error(), which is only read from a failed result.
    ASSERT_FALSE(array) << c.name;
    EXPECT_EQ(array.error(), c.message) << c.name;
  }
}

TEST(Npy, FilesThatCannotBeRead) {
  auto missing = npy::read_file(data_dir() + "no_such_file.npy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  const std::string dir = (std::filesystem::temp_directory_path() / "quarn_npy_test_dir").string();
  // create_directories succeeds when the directory already exists, so a leftover from an earlier
  // run does not fail the test.
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(npy::read_file(dir));
  // Writing over a directory must fail with its message; reading one only has to fail, with no
  // message checked.
  auto written = npy::write_file(dir, {1}, std::vector<float>{1}.data());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory");
  // std::filesystem::remove deletes the directory only while it is empty.
  std::filesystem::remove(dir);
}

}  // namespace
