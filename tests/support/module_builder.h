// Hand-built modules for tests. Expressions and places are spelled with the
// lowering's own constructors (re-exported here); the statement and function
// shorthands below take whole bodies inline, which only tests write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/module.h"
#include "lower/module_build.h"

namespace quarn_test::module_builder {

namespace m = compiler::ir::module;
using compiler::ir::common::Op;
using namespace compiler::lower::module_build;

inline m::Stmt Let(m::Type ty, std::string name, m::Expr value) {
  return m::Let{std::move(ty), std::move(name), std::move(value)};
}
// Takes the place first, as an assignment reads, but m::Assign is braced value first, so the two
// are swapped here.
inline m::Stmt Assign(m::Place place, m::Expr value) {
  return m::Assign{std::move(value), std::move(place)};
}
// The statements become the loop's Block, and m::For is braced with the body before the extent.
inline m::Stmt For(std::string var, m::Expr extent, std::vector<m::Stmt> body) {
  return m::For{std::move(var), m::Block{std::move(body)}, std::move(extent)};
}
// Likewise m::If is braced body first and condition second.
inline m::Stmt If(m::Expr cond, std::vector<m::Stmt> body) {
  return m::If{m::Block{std::move(body)}, std::move(cond)};
}
// A return with no value, which empty_module uses to end ranks, shapes and exec.
inline m::Stmt Ret() {
  return m::Return{std::nullopt};
}
inline m::Stmt Ret(m::Expr value) {
  return m::Return{std::move(value)};
}

inline m::Fn Function(std::string name, m::Signature sig, std::vector<m::Stmt> body) {
  return m::Fn{std::move(name), m::Block{std::move(body)}, sig};
}

// The smallest valid module: no outputs, no kernels.
inline m::Module empty_module() {
  // count returns 0 for no outputs, every other entry point only returns, and there are no
  // kernels.
  return m::Module{
      .count = Function("count", m::Signature::Count, {Ret(usize(0))}),
      .ranks = Function("ranks", m::Signature::Ranks, {Ret()}),
      .shapes = Function("shapes", m::Signature::Shapes, {Ret()}),
      .exec = Function("exec", m::Signature::Exec, {Ret()}),
      .kernels = {},
  };
}

// The j-th entry of a parameter array, so param("readonlys", 0) reads readonlys[0]; param_place
// builds the same entry as an assignable place.
inline m::Expr param(const char* array, std::size_t j) {
  return index(ident(array), usize(j));
}
inline m::Place param_place(const char* array, std::size_t j) {
  return place_index(var(array), usize(j));
}
// Entry d of one of a buffer's fields: dim(b, Shape, 1) is b.shape[1], while dim(b, Layout, 1) is
// the multiplier of the row index in the kernels' flat offsets.
inline m::Expr dim(m::Expr buffer, m::FieldName name, std::size_t d) {
  return index(field(std::move(buffer), name), usize(d));
}

// Row sums of an element-wise square, through an intermediate: f0 squares
// the input into s0, whose rows are padded to a multiple of 4; f1 sums the
// rows of s0 over a column loop split by 4 and guarded against the padding.
// f1 also declares an (unused) stack buffer.
inline m::Module row_sums_of_squares_module() {
  // Each call builds a new place writeables[0].data[i0], the running sum for row i0, which is used
  // both to zero it and to accumulate into it.
  const auto acc = [] {
    return place_index(place_field(param_place("writeables", 0), m::FieldName::Data), ident("i0"));
  };
  const m::Expr rows = dim(param("readonlys", 0), m::FieldName::Shape, 0);
  const m::Expr cols = dim(param("readonlys", 0), m::FieldName::Shape, 1);
  // Flat offset i0 * layout[1] + i1 into the first readonly buffer.
  const m::Expr element = index(
      field(param("readonlys", 0), m::FieldName::Data),
      add(mul(ident("i0"), dim(param("readonlys", 0), m::FieldName::Layout, 1)), ident("i1")));
  // The same read with the column split as i1 * 4 + i2, so i1 = 2 and i2 = 3 read column 11.
  const m::Expr split_element =
      index(field(param("readonlys", 0), m::FieldName::Data),
            add(mul(ident("i0"), dim(param("readonlys", 0), m::FieldName::Layout, 1)),
                add(mul(ident("i1"), usize(4)), ident("i2"))));
  // Row count of the first input, which is the output's only extent and s0's row extent.
  const m::Expr in_shape = dim(index(ident("inputs"), usize(0)), m::FieldName::Shape, 0);
  // exec allocates s0 with shape rows by cols and a second extent list of rows by (cols + 4 - 1) /
  // 4 * 4, so cols = 10 gives 12. f0 fills s0 from in0, f1 reduces s0 into out0, and s0 is freed
  // only after both dispatches. In f1 the column loop runs (cols + 3) / 4 chunks of 4. The If
  // keeps only i1 * 4 + i2 < cols, so with cols = 10 the padded columns 10 and 11 are skipped.
  return m::Module{
      .count = Function("count", m::Signature::Count, {Ret(usize(1))}),
      .ranks = Function("ranks", m::Signature::Ranks,
                        {Assign(place_index(var("ranks"), usize(0)), usize(1)), Ret()}),
      .shapes = Function(
          "shapes", m::Signature::Shapes,
          {Assign(place_index(place_index(var("shapes"), usize(0)), usize(0)), in_shape), Ret()}),
      .exec = Function(
          "exec", m::Signature::Exec,
          {Let(m::ty::View{}, "in0",
               convert(m::Conversion::AsView, index(ident("inputs"), usize(0)))),
           Let(m::ty::ViewMut{}, "out0",
               convert(m::Conversion::AsViewMut, index(ident("outputs"), usize(0)))),
           m::Alloc{"s0",
                    {in_shape, dim(index(ident("inputs"), usize(0)), m::FieldName::Shape, 1)},
                    {in_shape,
                     mul(div(sub(add(dim(index(ident("inputs"), usize(0)), m::FieldName::Shape, 1),
                                     usize(4)),
                                 usize(1)),
                             usize(4)),
                         usize(4))}},
           m::Dispatch{"f0", {"in0"}, {"s0"}}, m::Dispatch{"f1", {"s0"}, {"out0"}}, m::Free{"s0"},
           Ret()}),
      .kernels =
          {Function(
               "f0", m::Signature::Kernel,
               {For("i0", rows,
                    {For("i1", cols,
                         {Assign(
                             place_index(
                                 place_field(param_place("writeables", 0), m::FieldName::Data),
                                 add(mul(ident("i0"),
                                         dim(param("writeables", 0), m::FieldName::Layout, 1)),
                                     ident("i1"))),
                             apply(Op::Mul, {element, element}))})})}),
           Function(
               "f1", m::Signature::Kernel,
               {m::StackAlloc{"l0", {}, {usize(4)}},
                For("i0", rows,
                    {Assign(acc(), flt(0)),
                     For("i1", div(sub(add(cols, usize(4)), usize(1)), usize(4)),
                         {For("i2", usize(4),
                              {If(lt(add(mul(ident("i1"), usize(4)), ident("i2")), cols),
                                  {Assign(
                                      acc(),
                                      apply(Op::Add,
                                            {index(field(param("writeables", 0),
                                                         m::FieldName::
                                                             Data),
                                                   ident("i0")),
                                             split_element}))})})})})})},
  };
}

}  // namespace quarn_test::module_builder
