/*
 * Tests the C backend's text rendering against exact expected strings: whole modules (preamble,
 * then count, ranks, shapes, kernels and exec), single expressions, float literals, places and
 * statements, plus death tests for broken preconditions. Modules and expression trees come from
 * the shared module_builder helpers. render_stmt takes a TypeMap that the declarations it renders
 * fill in. A later Dispatch reads that map to decide which names need converting before a kernel
 * reads them, so statement order within one map matters.
 */
#include "backends/c/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backends/c/expr.h"
#include "backends/c/fmt.h"
#include "backends/c/stmt.h"
#include "support/module_builder.h"

namespace {

using namespace quarn_test::module_builder;
using compiler::backends::c::render;
using compiler::backends::c::render_expr;
using compiler::backends::c::render_place_raw;
using compiler::backends::c::render_stmt;
using compiler::backends::c::TypeMap;
using m::FieldName;
using m::Signature;

// Every rendered module starts with this text, compared byte for byte. alloc_view_mut multiplies
// sizeof(float) by each layout entry and aborts before a product would pass SIZE_MAX; a zero entry
// skips the check because the product then stays zero. malloc returning NULL is only fatal when n
// is nonzero. as_view and as_view_mut use the shape as the layout, so whole tensors are read as
// dense.
constexpr const char* kPreambleText = R"(#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct { const float* data; const size_t* shape; const size_t rank; } Tensor;
typedef struct { float* data; const size_t* shape; const size_t rank; } TensorMut;
typedef struct { const float* data; const size_t* shape; const size_t* layout; } View;
typedef struct { float* data; const size_t* shape; const size_t* layout; } ViewMut;

static inline ViewMut alloc_view_mut(size_t ndims, const size_t* layout, const size_t* shape) {
  size_t n = sizeof(float);
  for (size_t i = 0; i < ndims; ++i) {
    if (layout[i] != 0 && n > SIZE_MAX / layout[i]) {
      fputs("quarn: an intermediate needs more bytes than can be addressed\n", stderr);
      abort();
    }
    n *= layout[i];
  }
  float* data = (float*)malloc(n);
  if (data == NULL && n != 0) {
    fprintf(stderr, "quarn: cannot allocate %zu bytes for an intermediate\n", n);
    abort();
  }
  return (ViewMut){ .data = data, .shape = shape, .layout = layout };
}

static inline View as_view(const Tensor* t) {
  return (View){ .data = t->data, .shape = t->shape, .layout = t->shape };
}

static inline ViewMut as_view_mut(const TensorMut* t) {
  return (ViewMut){ .data = t->data, .shape = t->shape, .layout = t->shape };
}

static inline View view_mut_as_view(const ViewMut* t) {
  return (View){ .data = t->data, .shape = t->shape, .layout = t->layout };
}

)";

// One-letter identifier expressions, so the cases below read like the C they should produce.
m::Expr x() {
  return ident("x");
}
m::Expr a() {
  return ident("a");
}
m::Expr b() {
  return ident("b");
}
m::Expr c() {
  return ident("c");
}
// With no outputs, count returns 0 and ranks and shapes have empty bodies. With no kernels, only
// four newlines stand between the end of shapes and exec.
TEST(RenderC, EmptyModuleSeparatesShapesFromExecByFourLineBreaks) {
  EXPECT_EQ(render(empty_module()), std::string(kPreambleText) +
                                        "size_t count(void) {\n  return 0;\n}\n\n"
                                        "void ranks(size_t* ranks) {\n  return;\n}\n\n"
                                        "void shapes(const Tensor* inputs, size_t** shapes) {\n"
                                        "  return;\n}\n\n\n\n"
                                        "void exec(const Tensor* inputs, TensorMut* outputs) {\n"
                                        "  return;\n}\n");
}

// f0 squares each element into the intermediate s0, and f1 sums each row. f1 splits dimension 1
// into tiles of 4 and guards against the ragged last tile. The layout of s0 rounds that dimension
// up to a multiple of 4: for shape[1] = 10 it gives (10 + 4 - 1) / 4 * 4 = 12, which becomes the
// row stride in f0 and f1. exec frees s0 only after f1 has read it.
TEST(RenderC, TwoKernelModule) {
  const std::string expected = std::string(kPreambleText) + R"(size_t count(void) {
  return 1;
}

void ranks(size_t* ranks) {
  ranks[0] = 1;
  return;
}

void shapes(const Tensor* inputs, size_t** shapes) {
  shapes[0][0] = inputs[0].shape[0];
  return;
}

void f0(const View* readonlys, ViewMut* writeables) {
  for (size_t i0 = 0; i0 < readonlys[0].shape[0]; ++i0) {
    for (size_t i1 = 0; i1 < readonlys[0].shape[1]; ++i1) {
      writeables[0].data[
        i0 * writeables[0].layout[1] +
        i1
      ] = readonlys[0].data[
        i0 * readonlys[0].layout[1] +
        i1
      ] * readonlys[0].data[
        i0 * readonlys[0].layout[1] +
        i1
      ];
    }
  }
}

void f1(const View* readonlys, ViewMut* writeables) {
  float l0_data[4];
  const size_t l0_layout[] = {
    4
  };
  const size_t* l0_shape = NULL;
  ViewMut l0 = (ViewMut){ .data = l0_data, .shape = NULL, .layout = l0_layout };
  for (size_t i0 = 0; i0 < readonlys[0].shape[0]; ++i0) {
    writeables[0].data[i0] = 0.0f;
    for (size_t i1 = 0; i1 < (readonlys[0].shape[1] + 4 - 1) / 4; ++i1) {
      for (size_t i2 = 0; i2 < 4; ++i2) {
        if (i1 * 4 + i2 < readonlys[0].shape[1]) {
          writeables[0].data[i0] = writeables[0].data[i0] + readonlys[0].data[
            i0 * readonlys[0].layout[1] +
            i1 * 4 +
            i2
          ];
        }
      }
    }
  }
}

void exec(const Tensor* inputs, TensorMut* outputs) {
  const View in0 = as_view(&inputs[0]);
  ViewMut out0 = as_view_mut(&outputs[0]);
  const size_t s0_layout[] = {
    inputs[0].shape[0],
    (inputs[0].shape[1] + 4 - 1) / 4 * 4
  };
  const size_t s0_shape[] = {
    inputs[0].shape[0],
    inputs[0].shape[1]
  };
  ViewMut s0 = alloc_view_mut(2, s0_layout, s0_shape);
  f0(
    (const View[]){
      in0
    },
    (ViewMut[]){
      s0
    }
  );
  f1(
    (const View[]){
      view_mut_as_view(&s0)
    },
    (ViewMut[]){
      out0
    }
  );
  free(s0.data);
  return;
}
)";
  const std::string text = render(row_sums_of_squares_module());
  EXPECT_EQ(text, expected);
  // A second render of a fresh module must give identical text, so output cannot depend on earlier
  // calls.
  EXPECT_EQ(render(row_sums_of_squares_module()), text);
}

TEST(RenderC, Expressions) {
  struct Case {
    m::Expr expr;
    const char* text;
  };
  // Index arithmetic keeps parentheses only where C's precedence or left associativity would
  // regroup: a - (b - c) keeps them, a - b - c does not. Relational binds tighter than equality,
  // so a == b < c needs none. n-ary float ops fold left, and a one-operand Add or Max renders as
  // its operand. An empty Add or Max gives 0.0f, while an empty Xor gives 0. Xor compares the
  // truth value of each operand, taken as != 0.0f. An index sum of plain names stays inline; once
  // a term is compound, each term gets its own indented line ending in +.
  const std::vector<Case> cases = {
      // Index arithmetic: parentheses only where C would regroup.
      {sub(a(), sub(b(), c())), "a - (b - c)"},
      {sub(sub(a(), b()), c()), "a - b - c"},
      {add(a(), add(b(), c())), "a + b + c"},
      {mul(add(a(), b()), c()), "(a + b) * c"},
      {mul(a(), div(b(), c())), "a * (b / c)"},
      {div(a(), mul(b(), c())), "a / (b * c)"},
      {rem(add(a(), usize(1)), mul(b(), c())), "(a + 1) % (b * c)"},
      {div(sub(add(a(), usize(4)), usize(1)), usize(4)), "(a + 4 - 1) / 4"},
      {lt(add(mul(a(), usize(4)), b()), c()), "a * 4 + b < c"},
      {both(eq(a(), usize(0)), both(eq(b(), usize(0)), eq(c(), usize(0)))),
       "a == 0 && b == 0 && c == 0"},
      {eq(a(), lt(b(), c())), "a == b < c"},
      {lt(a(), eq(b(), c())), "a < (b == c)"},
      // Float operators.
      {apply(Op::Add, {mul(a(), b())}), "a * b"},
      {apply(Op::Add, {apply(Op::Mul, {a(), b()})}), "a * b"},
      {apply(Op::Add, {a(), b(), c()}), "a + b + c"},
      {apply(Op::Sub, {a(), apply(Op::Sub, {b(), c()})}), "a - (b - c)"},
      {apply(Op::Add, {a(), apply(Op::Add, {b(), c()})}), "a + b + c"},
      {apply(Op::Mul, {apply(Op::Add, {a(), b()}), c()}), "(a + b) * c"},
      {apply(Op::Sub, {flt(0), x()}), "0.0f - x"},
      {apply(Op::Div, {flt(1), apply(Op::Add, {a(), b()})}), "1.0f / (a + b)"},
      {apply(Op::Div, {a(), apply(Op::Div, {b(), c()})}), "a / (b / c)"},
      {apply(Op::Gt, {x(), flt(0)}), "x > 0.0f"},
      {apply(Op::Ge, {a(), b()}), "a >= b"},
      {apply(Op::Le, {a(), b()}), "a <= b"},
      {apply(Op::Ne, {apply(Op::Lt, {a(), b()}), c()}), "a < b != c"},
      {apply(Op::Or, {apply(Op::And, {a(), b()}), c()}), "a && b || c"},
      {apply(Op::And, {a(), apply(Op::Or, {b(), c()})}), "a && (b || c)"},
      {apply(Op::Add, {}), "0.0f"},
      {apply(Op::Max, {a(), b(), c()}), "fmaxf(fmaxf(a, b), c)"},
      {apply(Op::Min, {flt(0), apply(Op::Add, {a(), b()})}), "fminf(0.0f, a + b)"},
      {apply(Op::Pow, {flt(2.7182817f), x()}), "powf(2.71828175f, x)"},
      {apply(Op::Max, {}), "0.0f"},
      {apply(Op::Mul, {apply(Op::Max, {apply(Op::Add, {a(), b()})}), c()}), "(a + b) * c"},
      {apply(Op::Log, {apply(Op::Add, {a(), b()})}), "logf(a + b)"},
      {apply(Op::Not, {x()}), "!x"},
      {apply(Op::Not, {apply(Op::Gt, {a(), b()})}), "!(a > b)"},
      {apply(Op::Mul, {apply(Op::Not, {a()}), b()}), "!a * b"},
      {apply(Op::Xor, {a(), b()}), "(((a) != 0.0f) != ((b) != 0.0f))"},
      {apply(Op::Xor, {a(), b(), c()}),
       "((((((a) != 0.0f) != ((b) != 0.0f))) != 0.0f) != ((c) != 0.0f))"},
      {apply(Op::Xor, {}), "0"},
      {apply(Op::Xor, {x()}), "x"},
      // Accesses and conversions.
      {convert(m::Conversion::AsView, index(ident("inputs"), usize(0))), "as_view(&inputs[0])"},
      {convert(m::Conversion::AsViewMut, index(ident("outputs"), usize(2))),
       "as_view_mut(&outputs[2])"},
      {convert(m::Conversion::ViewMutAsView, ident("s0")), "view_mut_as_view(&s0)"},
      {dim(index(ident("inputs"), usize(1)), FieldName::Shape, 2), "inputs[1].shape[2]"},
      {field(ident("t"), FieldName::Rank), "t.rank"},
      {index(field(ident("l0"), FieldName::Data), usize(0)), "l0.data[0]"},
      {index(ident("l0_data"), add(a(), b())), "l0_data[a + b]"},
      {index(field(ident("l0"), FieldName::Shape), add(a(), b())), "l0.shape[a + b]"},
      {index(field(ident("l0"), FieldName::Data), add(add(mul(a(), b()), mul(b(), c())), c())),
       "l0.data[\n  a * b +\n  b * c +\n  c\n]"},
      {index(field(ident("l0"), FieldName::Data), add(a(), sub(b(), c()))),
       "l0.data[\n  a +\n  b - c\n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_expr(c.expr), c.text);
}

// Finite values always get a decimal point and an f suffix, integers included. 123456789 is
// spelled as the float it becomes, 123456792. The infinities use the C macro, and the negative one
// is parenthesised, as in v = (-INFINITY) below.
TEST(RenderC, FloatSpelling) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, const char*>> cases = {
      {0.0f, "0.0f"},
      {1.0f, "1.0f"},
      {10.0f, "10.0f"},
      {0.5f, "0.5f"},
      {-2.25f, "-2.25f"},
      {0.1f, "0.1f"},
      {2.7182817f, "2.71828175f"},
      {123456789.0f, "123456792.0f"},
      {inf, "INFINITY"},
      {-inf, "(-INFINITY)"},
      {std::nanf(""), "NAN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(render_expr(flt(value)), text) << value;
}

// Places render as C lvalues with the same index layout as expressions: a compound index sum
// breaks into one line per term.
TEST(RenderC, Places) {
  EXPECT_EQ(render_place_raw(place_index(place_index(var("shapes"), usize(1)), usize(0))),
            "shapes[1][0]");
  EXPECT_EQ(render_place_raw(place_field(var("t"), FieldName::Layout)), "t.layout");
  EXPECT_EQ(render_place_raw(
                place_index(place_field(place_index(var("writeables"), usize(0)), FieldName::Data),
                            add(mul(ident("i0"), usize(3)), ident("i1")))),
            "writeables[0].data[\n  i0 * 3 +\n  i1\n]");
}

TEST(RenderC, Statements) {
  struct Case {
    m::Stmt stmt;
    const char* text;
  };
  // Let maps each m::ty to its C type, and only View becomes const. The nested Array of Usize
  // renders as plain size_t. Alloc with no shape or layout uses NULL pointers and rank 0.
  // StackAlloc sizes its data array as the product of the layout entries, 4 * 2 = 8 here, and 1
  // when the layout is empty. Shape and layout may differ in length, as l2 shows. A Dispatch with
  // no views still prints both array literals, with an empty line inside each.
  const std::vector<Case> cases = {
      {Let(m::ty::Usize{}, "n", usize(3)), "size_t n = 3;"},
      {Let(m::ty::Scalar{}, "v", flt(1)), "float v = 1.0f;"},
      {Let(m::ty::Tensor{}, "t", index(ident("inputs"), usize(0))), "Tensor t = inputs[0];"},
      {Let(m::ty::TensorMut{}, "t", index(ident("outputs"), usize(0))),
       "TensorMut t = outputs[0];"},
      {Let(m::ty::View{}, "v", ident("w")), "const View v = w;"},
      {Let(m::ty::ViewMut{}, "v", ident("w")), "ViewMut v = w;"},
      {Let(m::ty::Array{m::Type(m::ty::Array{m::Type(m::ty::Usize{})})}, "z", usize(0)),
       "size_t z = 0;"},
      {m::Alloc{"s3", {}, {}},
       "const size_t* s3_layout = NULL;\nconst size_t* s3_shape = NULL;\n"
       "ViewMut s3 = alloc_view_mut(0, NULL, NULL);"},
      {m::StackAlloc{"l1", {}, {}},
       "float l1_data[1];\nconst size_t* l1_layout = NULL;\nconst size_t* l1_shape = NULL;\n"
       "ViewMut l1 = (ViewMut){ .data = l1_data, .shape = NULL, .layout = NULL };"},
      {m::StackAlloc{"l2", {ident("n")}, {usize(4), usize(2)}},
       "float l2_data[8];\nconst size_t l2_layout[] = {\n  4,\n  2\n};\n"
       "const size_t l2_shape[] = {\n  n\n};\n"
       "ViewMut l2 = (ViewMut){ .data = l2_data, .shape = l2_shape, .layout = l2_layout };"},
      {m::Free{"s0"}, "free(s0.data);"},
      {m::Dispatch{"f2", {}, {}}, "f2(\n  (const View[]){\n\n  },\n  (ViewMut[]){\n\n  }\n);"},
      {For("i3", usize(2), {}), "for (size_t i3 = 0; i3 < 2; ++i3) {\n\n}"},
      {If(both(eq(ident("i0"), usize(0)), eq(ident("i1"), usize(0))),
          {Assign(var("v"), flt(-std::numeric_limits<float>::infinity()))}),
       "if (i0 == 0 && i1 == 0) {\n  v = (-INFINITY);\n}"},
      {Ret(add(usize(1), usize(2))), "return 1 + 2;"},
      {Ret(), "return;"},
  };
  for (const Case& c : cases) {
    // A fresh map per case, so a declaration in one case cannot change how a later one renders.
    TypeMap types;
    EXPECT_EQ(render_stmt(c.stmt, types), c.text);
  }
}

// The map records in0 as View, s0 from its Alloc as ViewMut, and out0 as ViewMut. Reads of ViewMut
// names are wrapped in view_mut_as_view, while View names pass through. Writes are listed as they
// are, so one name may appear in both arrays.
TEST(RenderC, DispatchConvertsMutableViewsForReading) {
  TypeMap types;
  ASSERT_FALSE(render_stmt(Let(m::ty::View{}, "in0", ident("x")), types).empty());
  ASSERT_FALSE(render_stmt(m::Alloc{"s0", {}, {}}, types).empty());
  ASSERT_FALSE(render_stmt(Let(m::ty::ViewMut{}, "out0", ident("y")), types).empty());
  EXPECT_EQ(render_stmt(m::Dispatch{"f0", {"in0", "s0", "out0"}, {"s0", "out0"}}, types),
            "f0(\n"
            "  (const View[]){\n"
            "    in0,\n"
            "    view_mut_as_view(&s0),\n"
            "    view_mut_as_view(&out0)\n"
            "  },\n"
            "  (ViewMut[]){\n"
            "    s0,\n"
            "    out0\n"
            "  }\n"
            ");");
}

// indent adds two spaces to each nonempty line, drops a trailing newline ("a\n" becomes "  a") and
// leaves empty lines without spaces.
TEST(RenderC, IndentKeepsEmptyLinesEmpty) {
  using compiler::backends::c::fmt::indent;
  EXPECT_EQ(indent(""), "");
  EXPECT_EQ(indent("a\n"), "  a");
  EXPECT_EQ(indent("a\n\n  b"), "  a\n\n    b");
}

TEST(RenderCDeathTest, BrokenPreconditionsAbort) {
  // Replaces exec's body with the given statements followed by the dispatch, so the dispatch sees
  // only those bindings. Reads must name bound View or ViewMut values, and writes must name bound
  // ViewMut values.
  const auto dispatch_in_scope = [](std::vector<m::Stmt> before, m::Dispatch d) {
    m::Module mod = row_sums_of_squares_module();
    before.push_back(std::move(d));
    mod.exec.body.stmts = std::move(before);
    return mod;
  };
  EXPECT_DEATH(render(dispatch_in_scope({}, m::Dispatch{"f0", {"in9"}, {}})),
               "dispatch read in9 is unbound");
  EXPECT_DEATH(
      render(dispatch_in_scope({Let(m::ty::Usize{}, "n", usize(0))}, m::Dispatch{"f0", {"n"}, {}})),
      "dispatch read n has type Usize");
  EXPECT_DEATH(render(dispatch_in_scope({}, m::Dispatch{"f0", {}, {"out9"}})),
               "dispatch write out9 is unbound");
  EXPECT_DEATH(render(dispatch_in_scope({Let(m::ty::View{}, "v", ident("x"))},
                                        m::Dispatch{"f0", {}, {"v"}})),
               "dispatch write v has type View");
  m::Module mod = row_sums_of_squares_module();
  // The second kernel's first statement is the stack allocation l0. A layout entry that is an
  // identifier rather than a constant cannot size the C array, so rendering must abort.
  mod.kernels[1].body.stmts[0] = m::StackAlloc{"l0", {}, {ident("n")}};
  EXPECT_DEATH(render(mod), "stack allocation layout is not static");
}

}  // namespace
