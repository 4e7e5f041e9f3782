// Short constructors for module expressions and places: the one way the
// lowerings that build modules, and the tests that build modules by hand,
// spell expression and place nodes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ir/module.h"

namespace compiler::lower::module_build {

namespace m = ir::module;

// Each constructor takes its operands by value and moves them into the node, so nested calls such
// as add(ident("i"), usize(1)) build an expression tree in one line.
inline m::Expr usize(std::size_t value) {
  return m::expr::Usize{value};
}
inline m::Expr flt(float value) {
  return m::expr::Float{value};
}
// ident reads a name as a value; var below builds the place form of the same name, for the target
// side of a write.
inline m::Expr ident(std::string name) {
  return m::expr::Ident{std::move(name)};
}
inline m::Expr index(m::Expr base, m::Expr at) {
  return m::expr::Index{std::move(base), std::move(at)};
}
// The base expression is moved in, while the field name is stored as given.
inline m::Expr field(m::Expr base, m::FieldName name) {
  return m::expr::Field{std::move(base), name};
}
inline m::Expr convert(m::Conversion conversion, m::Expr operand) {
  return m::expr::Convert{conversion, std::move(operand)};
}
// The argument vector is moved whole into the Apply node and keeps the order it was given in.
inline m::Expr apply(ir::common::Op op, std::vector<m::Expr> args) {
  return m::expr::Apply{op, std::move(args)};
}

// Index arithmetic and conditions.
inline m::Expr add(m::Expr lhs, m::Expr rhs) {
  return m::expr::Add{std::move(lhs), std::move(rhs)};
}
// For sub, div, rem and lt, lhs is the left operand, so swapping the arguments changes the result.
inline m::Expr sub(m::Expr lhs, m::Expr rhs) {
  return m::expr::Sub{std::move(lhs), std::move(rhs)};
}
inline m::Expr mul(m::Expr lhs, m::Expr rhs) {
  return m::expr::Mul{std::move(lhs), std::move(rhs)};
}
inline m::Expr div(m::Expr lhs, m::Expr rhs) {
  return m::expr::Div{std::move(lhs), std::move(rhs)};
}
inline m::Expr rem(m::Expr lhs, m::Expr rhs) {
  return m::expr::Rem{std::move(lhs), std::move(rhs)};
}
inline m::Expr lt(m::Expr lhs, m::Expr rhs) {
  return m::expr::Lt{std::move(lhs), std::move(rhs)};
}
inline m::Expr eq(m::Expr lhs, m::Expr rhs) {
  return m::expr::Eq{std::move(lhs), std::move(rhs)};
}
inline m::Expr both(m::Expr lhs, m::Expr rhs) {  // lhs && rhs
  return m::expr::And{std::move(lhs), std::move(rhs)};
}

inline m::Place var(std::string name) {
  return m::place::Var{std::move(name)};
}
// A place's base is itself a place, so places can nest, for example
// place_field(place_index(var("a"), ident("i")), name); the position inside the brackets is still
// an ordinary expression.
inline m::Place place_index(m::Place base, m::Expr at) {
  return m::place::Index{std::move(base), std::move(at)};
}
inline m::Place place_field(m::Place base, m::FieldName name) {
  return m::place::Field{std::move(base), name};
}

}  // namespace compiler::lower::module_build
