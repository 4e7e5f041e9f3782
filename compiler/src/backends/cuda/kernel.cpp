/*
 * Prints a kernel body from the module IR as CUDA C text. text_of sends each expression node to a
 * printer that returns the text with an atomic flag, and apply_text and mul_text use that flag to
 * decide where operands need parentheses. place_text prints assignment targets, while
 * append_block, append_stmt and append_for turn statements into indented lines and keep the
 * statements under a bounds check at the check's own depth. render_kernel wraps those lines in a
 * `__global__` function named by kernel number, and any node kind that cannot appear in a kernel
 * stops rendering through render_defect.
 */
#include "backends/cuda/kernel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "backends/c/expr.h"
#include "backends/cuda/render.h"

namespace compiler::backends::cuda {

namespace {

namespace m = ir::module;
using ir::common::Op;
using Lines = std::vector<std::string>;

// A printed expression, and whether it binds as one operand of an enclosing
// infix operator without parentheses.
struct Text {
  std::string text;
  // Defaults to true, so visitor cases that build a Text from one string (numbers, names,
  // elements, fields) count as atomic.
  bool atomic = true;
};

// Declared ahead because the operator and statement printers below recurse into it for every
// subexpression.
Text text_of(const m::Expr& expr);

// f(f(a, b), c); "0.0f" without operands, the operand itself with one.
std::string call_fold(std::string_view function, const std::vector<std::string>& operands) {
  if (operands.empty()) return "0.0f";
  // With a single operand the loop does not run and that operand's text comes back unwrapped.
  std::string text = operands[0];
  for (std::size_t i = 1; i < operands.size(); ++i)
    text = fmt::format("{}({}, {})", function, text, operands[i]);
  return text;
}

// Logical exclusive or of floats, each operand compared with zero, folded
// from the left.
std::string xor_fold(const std::vector<std::string>& operands) {
  // The empty case yields the integer zero text, unlike call_fold's float literal.
  if (operands.empty()) return "0";
  std::string text = operands[0];
  for (std::size_t i = 1; i < operands.size(); ++i)
    text = fmt::format("((({}) != 0.0f) != (({}) != 0.0f))", text, operands[i]);
  return text;
}

// Ops printed as function calls; commas separate their arguments, so apply_text never
// parenthesises those arguments.
bool is_call(Op op) {
  return op == Op::Max || op == Op::Min || op == Op::Pow || op == Op::Log;
}

// The infix spelling of `op`; empty for calls, exclusive or and negation.
std::string_view infix(Op op) {
  switch (op) {
    case Op::Add:
      return "+";
    case Op::Mul:
      return "*";
    case Op::Div:
      return "/";
    case Op::Sub:
      return "-";
    case Op::Gt:
      return ">";
    case Op::Ge:
      return ">=";
    case Op::Lt:
      return "<";
    case Op::Le:
      return "<=";
    case Op::Eq:
      return "==";
    case Op::Ne:
      return "!=";
    case Op::And:
      return "&&";
    case Op::Or:
      return "||";
    case Op::Max:
    case Op::Min:
    case Op::Pow:
    case Op::Log:
    case Op::Xor:
    case Op::Not:
      return "";
  }
  // Reached only for an Op value outside the enumerators handled by the switch.
  return "";
}

const std::string& only_operand(Op op, const std::vector<std::string>& operands) {
  // Log and Not take exactly one operand; any other count aborts through render_defect before
  // operands[0] is read.
  if (operands.size() != 1)
    render_defect(
        fmt::format("{} applied to {} operands", ir::common::op_name(op), operands.size()));
  return operands[0];
}

Text apply_text(const m::expr::Apply& apply) {
  std::vector<std::string> operands;
  for (const m::Expr& arg : apply.args) {
    Text t = text_of(arg);
    // A non-atomic argument of an infix op, negation or xor is wrapped, so an Add a + b used under
    // Mul prints as (a + b); call arguments stay bare.
    operands.push_back(t.atomic || is_call(apply.op) ? std::move(t.text)
                                                     : fmt::format("({})", t.text));
  }
  switch (apply.op) {
    case Op::Max:
      return {call_fold("fmaxf", operands), true};
    case Op::Min:
      return {call_fold("fminf", operands), true};
    case Op::Pow:
      return {call_fold("powf", operands), true};
    case Op::Log:
      return {fmt::format("logf({})", only_operand(apply.op, operands)), true};
    case Op::Not:
      // Marked non-atomic, so a negation that is itself an infix operand is wrapped again, as in
      // (!x) && y.
      return {fmt::format("!{}", only_operand(apply.op, operands)), false};
    case Op::Xor:
      // Marked atomic: each folded pass is parenthesised, and a lone operand was already wrapped
      // above if it needed it.
      return {xor_fold(operands), true};
    case Op::Add:
    case Op::Mul:
    case Op::Div:
    case Op::Sub:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
    case Op::And:
    case Op::Or:
      // Joins all operands with the op spelled between spaces, e.g. Mul over a and b + c gives a *
      // (b + c); the result is non-atomic so an enclosing infix op wraps it.
      return {fmt::format("{}", fmt::join(operands, fmt::format(" {} ", infix(apply.op)))), false};
  }
  // Every enumerator returns in the switch above, so control cannot reach here for a valid op.
  std::unreachable();
}

// A product of storage extents, the stride of one row-major term.
bool is_stride(const m::Expr& expr) {
  // A product qualifies only if both factors are themselves strides, so nested products of layout
  // entries are accepted at any depth.
  if (const auto* mul = std::get_if<m::expr::Mul>(&expr.node))
    return is_stride(*mul->lhs) && is_stride(*mul->rhs);
  const auto* index = std::get_if<m::expr::Index>(&expr.node);
  if (index == nullptr) return false;
  const auto* field = std::get_if<m::expr::Field>(&index->base->node);
  // A leaf qualifies only when it indexes the Layout field of some base, such as x.layout[1].
  return field != nullptr && field->field == m::FieldName::Layout;
}

// "(index) * stride" for a row-major term, otherwise the factor is
// parenthesised where it is not atomic.
Text mul_text(const m::expr::Mul& mul) {
  const Text lhs = text_of(*mul.lhs);
  const Text rhs = text_of(*mul.rhs);
  // An index times a stride gets its index wrapped even when atomic, so i * x.layout[1] prints as
  // (i) * x.layout[1]; a product of two strides takes the branch below.
  if (is_stride(*mul.rhs) && !is_stride(*mul.lhs))
    return {fmt::format("({}) * {}", lhs.text, rhs.text), false};
  // Otherwise only the right factor is wrapped, and only when non-atomic; the left factor is
  // printed as it stands.
  return {fmt::format("{} * {}", lhs.text, rhs.atomic ? rhs.text : fmt::format("({})", rhs.text)),
          false};
}

Text binary_text(const m::Expr& lhs, std::string_view op, const m::Expr& rhs) {
  // Index arithmetic prints its operands without parentheses; the non-atomic result is wrapped by
  // an enclosing infix Apply.
  return {fmt::format("{} {} {}", text_of(lhs).text, op, text_of(rhs).text), false};
}

Text text_of(const m::Expr& expr) {
  struct Visitor {
    Text operator()(const m::expr::Usize& e) const { return {fmt::format("{}", e.value)}; }
    // Floats use the C backend's literal spelling, so both backends print constants the same way.
    Text operator()(const m::expr::Float& e) const { return {c::render_float(e.value)}; }
    Text operator()(const m::expr::Ident& e) const { return {e.name}; }
    Text operator()(const m::expr::Index& e) const {
      return {fmt::format("{}[{}]", text_of(*e.base).text, text_of(*e.index).text)};
    }
    Text operator()(const m::expr::Field& e) const {
      return {fmt::format("{}.{}", text_of(*e.base).text, m::field_name(e.field))};
    }
    Text operator()(const m::expr::Convert&) const {
      // render_defect aborts, so this handler never returns a value.
      render_defect("a view conversion in a kernel body");
    }
    Text operator()(const m::expr::Apply& e) const { return apply_text(e); }
    Text operator()(const m::expr::Add& e) const { return binary_text(*e.lhs, "+", *e.rhs); }
    Text operator()(const m::expr::Sub& e) const { return binary_text(*e.lhs, "-", *e.rhs); }
    Text operator()(const m::expr::Mul& e) const { return mul_text(e); }
    // Only the ceiling division of an extent divides indexes.
    Text operator()(const m::expr::Div& e) const {
      // The outer parentheses let the quotient stand as one operand, e.g. ((n + 3) / 4), while it
      // keeps the default atomic flag.
      return {fmt::format("(({}) / {})", text_of(*e.lhs).text, text_of(*e.rhs).text)};
    }
    Text operator()(const m::expr::Rem&) const { render_defect("a remainder in a kernel body"); }
    Text operator()(const m::expr::Lt& e) const { return binary_text(*e.lhs, "<", *e.rhs); }
    Text operator()(const m::expr::Eq& e) const { return binary_text(*e.lhs, "==", *e.rhs); }
    Text operator()(const m::expr::And& e) const { return binary_text(*e.lhs, "&&", *e.rhs); }
  };
  // std::visit needs a handler for each node alternative, so a new node kind fails to compile here
  // until it is handled.
  return std::visit(Visitor{}, expr.node);
}

std::string place_text(const m::Place& place) {
  struct Visitor {
    std::string operator()(const m::place::Var& p) const { return p.name; }
    std::string operator()(const m::place::Index& p) const {
      // An index inside a place is an expression and goes through text_of.
      return fmt::format("{}[{}]", place_text(*p.base), text_of(p.index).text);
    }
    std::string operator()(const m::place::Field& p) const {
      return fmt::format("{}.{}", place_text(*p.base), m::field_name(p.field));
    }
  };
  return std::visit(Visitor{}, place.node);
}

// ----------------------------------------------------------- statements

void append_block(Lines& out, const m::Block& block, std::string_view indent);

// A bounds check of the kernel lowering: the only If over an index Lt.
const m::If* as_bounds_check(const m::Stmt& stmt) {
  const auto* s = std::get_if<m::If>(&stmt.node);
  // Matches any If whose condition is an index Lt node; Lt written as an Apply does not count.
  return s != nullptr && std::holds_alternative<m::expr::Lt>(s->cond.node) ? s : nullptr;
}

// "float l_data[n];", its layout and shape arrays, and the view over them.
void append_stack_alloc(Lines& out, const m::StackAlloc& s) {
  std::size_t elements = 1;
  std::vector<std::string> layout;
  for (const m::Expr& e : s.layout) {
    const auto* constant = std::get_if<m::expr::Usize>(&e.node);
    // Every layout extent must be a compile-time constant because the data array has a fixed size;
    // for a local t with layout {4, 8} this prints float t_data[32].
    if (constant == nullptr) render_defect("stack allocation layout is not static");
    elements *= constant->value;
    layout.push_back(text_of(e).text);
  }
  std::vector<std::string> shape;
  // Shape entries are printed as they are and need not be constant.
  for (const m::Expr& e : s.shape) shape.push_back(text_of(e).text);
  out.push_back(fmt::format("float {}_data[{}];", s.name, elements));
  out.push_back(render_array_decl(s.name + "_layout", layout));
  out.push_back(render_array_decl(s.name + "_shape", shape));
  // Doubled braces are literal braces for fmt, and {0} reuses the name in each field.
  out.push_back(fmt::format(
      "ViewMut {0} = (ViewMut){{ .data = {0}_data, .shape = {0}_shape, .layout = {0}_layout }};",
      s.name));
}

// A loop; the bounds check of a guarded loop opens on the next line at the
// loop's own depth, its statements one level in.
void append_for(Lines& out, const m::For& s, std::string_view indent) {
  out.push_back(fmt::format("{0}for (size_t {1} = 0; {1} < {2}; ++{1}) {{", indent, s.var,
                            text_of(s.extent).text));
  // The bounds-check form is used only when the loop body is exactly one statement and that
  // statement is such a check.
  const m::If* check = s.body.stmts.size() == 1 ? as_bounds_check(s.body.stmts[0]) : nullptr;
  if (check != nullptr) {
    out.push_back(fmt::format("{}if ({}) {{", indent, text_of(check->cond).text));
    // The guarded statements sit one level in from the loop, the same depth an unguarded body gets
    // below.
    append_block(out, check->body, fmt::format("{}  ", indent));
    out.push_back(fmt::format("{}}}", indent));
  } else {
    append_block(out, s.body, fmt::format("{}  ", indent));
  }
  out.push_back(fmt::format("{}}}", indent));
}

void append_stmt(Lines& out, const m::Stmt& stmt, std::string_view indent) {
  struct Visitor {
    Lines& out;
    std::string_view indent;
    void operator()(const m::Let& s) const {
      // Kernel locals must be index values; a local of any other type aborts rendering.
      if (!std::holds_alternative<m::ty::Usize>(s.ty.node))
        render_defect(fmt::format("kernel local {} has type {}", s.name, m::type_name(s.ty)));
      out.push_back(fmt::format("{}const size_t {} = {};", indent, s.name, text_of(s.value).text));
    }
    void operator()(const m::Assign& s) const {
      out.push_back(fmt::format("{}{} = {};", indent, place_text(s.place), text_of(s.value).text));
    }
    void operator()(const m::StackAlloc& s) const {
      Lines lines;
      append_stack_alloc(lines, s);
      // The allocation lines are built without indentation and each one is prefixed here.
      for (const std::string& line : lines) out.push_back(fmt::format("{}{}", indent, line));
    }
    void operator()(const m::For& s) const { append_for(out, s, indent); }
    // A bounds check leaves the statements it guards at its own depth.
    void operator()(const m::If& s) const {
      out.push_back(fmt::format("{}if ({}) {{", indent, text_of(s.cond).text));
      // The same test as as_bounds_check, so an index Lt guard keeps its statements at the If's
      // own depth.
      const bool check = std::holds_alternative<m::expr::Lt>(s.cond.node);
      append_block(out, s.body, check ? std::string(indent) : fmt::format("{}  ", indent));
      out.push_back(fmt::format("{}}}", indent));
    }
    // Host-level statements cannot appear in a kernel body; each aborts through render_defect.
    void operator()(const m::Alloc&) const { render_defect("a global allocation in a kernel"); }
    void operator()(const m::Free&) const { render_defect("a release in a kernel"); }
    void operator()(const m::Dispatch&) const { render_defect("a dispatch in a kernel"); }
    void operator()(const m::Return&) const { render_defect("a return in a kernel"); }
  };
  std::visit(Visitor{out, indent}, stmt.node);
}

void append_block(Lines& out, const m::Block& block, std::string_view indent) {
  for (const m::Stmt& stmt : block.stmts) append_stmt(out, stmt, indent);
}

}  // namespace

std::string render_kernel(std::size_t k, const m::Block& body) {
  Lines lines;
  // The body starts at no indentation; indent_lines then adds two spaces to each line inside the
  // function, and k = 3 names the function f3.
  append_block(lines, body, "");
  return fmt::format(
      "static __global__ void f{}(const View* readonlys, ViewMut* writeables) {{\n{}\n}}", k,
      indent_lines(lines));
}

std::string render_kernel_expr(const m::Expr& expr) {
  // Only the text is returned; the atomic flag is dropped.
  return text_of(expr).text;
}

}  // namespace compiler::backends::cuda
