/*
 * Tests for validate_module, built with the test module builder. Each case changes one copy of a
 * two-kernel sample module and expects either success or an exact message. The cases pin down
 * several rules: signatures are checked before names, and an identifier may not repeat along a
 * nesting path. Bindings made inside a For or If end with that block, and operands are checked
 * left to right. Dispatch, Alloc and Free are accepted only in exec, and StackAlloc only in a
 * kernel. The loop also checks that validation leaves the module unchanged.
 */
#include "check/module.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/module_builder.h"

namespace {

using namespace quarn_test::module_builder;
using compiler::check::module::validate_module;
using m::FieldName;
using m::Signature;

// Builds buffer.Data[at], the element read inside kernel bodies.
m::Expr data_at(m::Expr buffer, m::Expr at) {
  return index(field(std::move(buffer), FieldName::Data), std::move(at));
}
// The assignable form of data_at, used as the target of an Assign.
m::Place data_place(m::Place buffer, m::Expr at) {
  return place_index(place_field(std::move(buffer), FieldName::Data), std::move(at));
}
// Builds array[j], for example readonlys[0].
m::Expr param(const char* array, std::size_t j) {
  return index(ident(array), usize(j));
}

// Two kernels over one intermediate: f0 copies the input into s0, f1
// doubles s0 into the output.
m::Module sample_module() {
  // n is the length of inputs[0]'s first dimension. extent is the same length seen from inside a
  // kernel through readonlys[0].
  const m::Expr n = index(field(index(ident("inputs"), usize(0)), FieldName::Shape), usize(0));
  const m::Expr extent = index(field(param("readonlys", 0), FieldName::Shape), usize(0));
  // Cases index into this module directly. exec's stmts[3] is the f0 Dispatch, f0's body is
  // {StackAlloc l0, For i0}, and f1's body is {For i0}.
  return m::Module{
      .count = Function("count", Signature::Count, {Ret(usize(1))}),
      .ranks = Function("ranks", Signature::Ranks,
                        {Assign(place_index(var("ranks"), usize(0)), usize(1)), Ret()}),
      .shapes =
          Function("shapes", Signature::Shapes,
                   {Assign(place_index(place_index(var("shapes"), usize(0)), usize(0)), n), Ret()}),
      .exec = Function("exec", Signature::Exec,
                       {Let(m::ty::View{}, "in0",
                            convert(m::Conversion::AsView, index(ident("inputs"), usize(0)))),
                        Let(m::ty::ViewMut{}, "out0",
                            convert(m::Conversion::AsViewMut, index(ident("outputs"), usize(0)))),
                        m::Alloc{"s0", {n}, {n}}, m::Dispatch{"f0", {"in0"}, {"s0"}},
                        m::Dispatch{"f1", {"s0"}, {"out0"}}, m::Free{"s0"}, Ret()}),
      .kernels =
          {Function("f0", Signature::Kernel,
                    {m::StackAlloc{"l0", {}, {usize(4)}},
                     For("i0", extent,
                         {Assign(data_place(place_index(var("writeables"), usize(0)), ident("i0")),
                                 data_at(param("readonlys", 0), ident("i0")))})}),
           Function("f1", Signature::Kernel,
                    {For("i0", extent,
                         {Assign(data_place(place_index(var("writeables"), usize(0)), ident("i0")),
                                 apply(Op::Mul,
                                       {data_at(param("readonlys", 0), ident("i0")), flt(2)}))})})},
  };
}

// std::get throws std::bad_variant_access if the statement is not a For.
std::vector<m::Stmt>& kernel_body(m::Module& mod, std::size_t k) {
  return mod.kernels[k].body.stmts;
}
std::vector<m::Stmt>& loop_body(m::Stmt& stmt) {
  return std::get<m::For>(stmt.node).body.stmts;
}

struct Case {
  const char* name;
  std::function<void(m::Module&)> change;
  const char* error;  // nullptr: valid
};

// Cases with a null error must validate, and all others must fail with exactly that text.
TEST(ValidateModule, Cases) {
  const std::vector<Case> cases = {
      {"sample is valid", [](m::Module&) {}, nullptr},
      {"empty module is valid", [](m::Module& mod) { mod = empty_module(); }, nullptr},
      // Signatures are checked before names.
      {"exec with kernel signature",
       [](m::Module& mod) {
         // The kernel's new name would also be a repeat, but the signature error is reported
         // first.
         mod.exec.signature = Signature::Kernel;
         mod.kernels[0].name = "count";
       },
       "exec has signature Kernel"},
      {"count with exec signature", [](m::Module& mod) { mod.count.signature = Signature::Exec; },
       "count has signature Exec"},
      {"kernel with ranks signature",
       [](m::Module& mod) { mod.kernels[1].signature = Signature::Ranks; },
       "kernel 1 has signature Ranks"},
      {"kernel named like a fixed function", [](m::Module& mod) { mod.kernels[0].name = "count"; },
       "function count is repeated"},
      {"two kernels with one name", [](m::Module& mod) { mod.kernels[1].name = "f0"; },
       "function f0 is repeated"},
      {"let reuses the loop variable",
       [](m::Module& mod) {
         // The Let is inside loop i0, where i0 is still bound.
         loop_body(kernel_body(mod, 0)[1]).push_back(Let(m::ty::Usize{}, "i0", usize(0)));
       },
       "function f0 ident i0 is repeated"},
      {"loop variable shadows a local",
       [](m::Module& mod) { std::get<m::For>(kernel_body(mod, 0)[1].node).var = "l0"; },
       "function f0 ident l0 is repeated"},
      {"let shadows a parameter",
       [](m::Module& mod) {
         // outputs is one of exec's parameters, since the body already reads ident("outputs").
         mod.exec.body.stmts.insert(mod.exec.body.stmts.begin(),
                                    Let(m::ty::Usize{}, "outputs", usize(0)));
       },
       "function exec ident outputs is repeated"},
      {"same local in sibling loops",
       [](m::Module& mod) {
         // Each t ends with its loop, so reusing the name in a sibling loop is not a repeat.
         auto& body = kernel_body(mod, 1);
         loop_body(body[0]).push_back(Let(m::ty::Scalar{}, "t", flt(1)));
         body.push_back(For("i1", usize(3), {Let(m::ty::Scalar{}, "t", flt(2))}));
       },
       nullptr},
      {"loop local does not leak",
       [](m::Module& mod) {
         auto& body = kernel_body(mod, 1);
         loop_body(body[0]).push_back(Let(m::ty::Scalar{}, "t", flt(1)));
         // After its loop closes, t is no longer bound.
         body.push_back(Assign(var("t"), flt(0)));
       },
       "function f1 references unbound ident t"},
      {"if local does not leak",
       [](m::Module& mod) {
         auto& body = kernel_body(mod, 1);
         // t ends with the If block, so the following Let cannot read it.
         body.push_back(If(lt(usize(0), usize(1)), {Let(m::ty::Usize{}, "t", usize(1))}));
         body.push_back(Let(m::ty::Usize{}, "u", ident("t")));
       },
       "function f1 references unbound ident t"},
      {"if condition is checked",
       [](m::Module& mod) { kernel_body(mod, 1).push_back(If(eq(ident("i0"), usize(0)), {})); },
       "function f1 references unbound ident i0"},
      {"let value is checked before binding",
       [](m::Module& mod) { kernel_body(mod, 1).push_back(Let(m::ty::Usize{}, "x", ident("x"))); },
       "function f1 references unbound ident x"},
      {"assign checks the place before the value",
       [](m::Module& mod) { kernel_body(mod, 1).push_back(Assign(var("p"), ident("v"))); },
       "function f1 references unbound ident p"},
      {"index place checks its index",
       [](m::Module& mod) {
         // writeables is bound, so only the index k is reported.
         kernel_body(mod, 1).push_back(
             Assign(place_index(var("writeables"), ident("k")), usize(0)));
       },
       "function f1 references unbound ident k"},
      {"expression operands left to right",
       [](m::Module& mod) {
         // Both a and b are unbound; a comes first and is reported.
         kernel_body(mod, 1).push_back(
             Assign(var("readonlys"), apply(Op::Add, {flt(1), div(ident("a"), ident("b"))})));
       },
       "function f1 references unbound ident a"},
      {"ranks returns no value", [](m::Module& mod) { mod.ranks.body.stmts.push_back(Ret()); },
       nullptr},
      {"ranks returns a value", [](m::Module& mod) { mod.ranks.body.stmts.back() = Ret(usize(1)); },
       "function ranks void function returns a value"},
      {"count returns nothing", [](m::Module& mod) { mod.count.body.stmts = {Ret()}; },
       "function count count returns without value"},
      {"count return value is checked",
       [](m::Module& mod) { mod.count.body.stmts = {Ret(ident("n"))}; },
       "function count references unbound ident n"},
      {"dispatch of a non-kernel function",
       [](m::Module& mod) { std::get<m::Dispatch>(mod.exec.body.stmts[3].node).kernel = "count"; },
       "function exec dispatch references nonexistent kernel count"},
      {"dispatch of an unbound writeable",
       [](m::Module& mod) {
         // s0 is bound by the Alloc, but s1 is never bound.
         std::get<m::Dispatch>(mod.exec.body.stmts[3].node).writeables = {"s0", "s1"};
       },
       "function exec references unbound ident s1"},
      {"dispatch checks readonlys first",
       [](m::Module& mod) {
         // Both r and w are unbound; readonlys are checked before writeables.
         std::get<m::Dispatch>(mod.exec.body.stmts[3].node) = m::Dispatch{"f0", {"r"}, {"w"}};
       },
       "function exec references unbound ident r"},
      {"dispatch in a kernel",
       [](m::Module& mod) {
         kernel_body(mod, 1).push_back(m::Dispatch{"f0", {}, {}});
       },
       "function f1 dispatch appears outside exec"},
      {"alloc in a kernel",
       [](m::Module& mod) {
         kernel_body(mod, 0).push_back(m::Alloc{"t", {}, {}});
       },
       "function f0 alloc appears outside exec"},
      {"free in shapes",
       [](m::Module& mod) {
         mod.shapes.body.stmts.insert(mod.shapes.body.stmts.begin(), m::Free{"x"});
       },
       "function shapes free appears outside exec"},
      {"stack alloc in exec",
       [](m::Module& mod) {
         mod.exec.body.stmts.push_back(m::StackAlloc{"t", {}, {}});
       },
       "function exec stack alloc appears outside kernel"},
      {"alloc checks shape before layout",
       [](m::Module& mod) {
         // Both a and b are unbound; the shape is checked before the layout.
         mod.exec.body.stmts.push_back(m::Alloc{"s1", {ident("a")}, {ident("b")}});
       },
       "function exec references unbound ident a"},
      {"free of an unbound buffer",
       [](m::Module& mod) { mod.exec.body.stmts.push_back(m::Free{"s7"}); },
       "function exec references unbound ident s7"},
      {"free does not unbind",
       [](m::Module& mod) {
         // The Alloc comes after Free s0 and even after the Ret, and s0 still counts as bound.
         mod.exec.body.stmts.push_back(m::Alloc{"s0", {}, {}});
       },
       "function exec ident s0 is repeated"},
  };
  for (const Case& c : cases) {
    m::Module mod = sample_module();
    c.change(mod);
    // Comparing against this copy shows that validate_module does not change the module it checks.
    const m::Module before = mod;
    const auto result = validate_module(mod);
    EXPECT_EQ(mod, before) << c.name;
    if (c.error == nullptr) {
      // error() is evaluated only when the expectation fails, which is when the result holds an
      // error.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

}  // namespace
