/*
 * Validates a module by checking every function's signature against its role, then that function
 * names are distinct, then each body's scoping and statement placement, returning the first
 * failure. validate_module drives the walk. validate_function seeds a Scope from the signature's
 * parameters, validate_block visits statements in order through validate_stmt, and validate_expr
 * and validate_place check operands against a read-only scope. Let and allocation statements add
 * to the scope of the enclosing block, so later statements see them. For and If bodies get a copy
 * of it, so their bindings vanish afterwards, and bind rejects reusing any outer name inside.
 */
#include "check/module.h"
#include "outcome.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace compiler::check::module {

namespace {

namespace m = ir::module;
using Scope = std::set<m::Ident>;
using KernelNames = std::set<m::Ident>;

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Membership in the set is the only test, so a name counts as bound from its binding statement
// until its block ends.
Outcome<void> require_bound(const Scope& scope, const m::Ident& name) {
  if (!scope.contains(name)) return fail(fmt::format("references unbound ident {}", name));
  return {};
}

// set::insert reports false for a name already present, and inner scopes are copies of the outer
// one, so this rejects both a repeat in one block and shadowing of any enclosing or parameter
// name.
Outcome<void> bind(Scope& scope, const m::Ident& name) {
  if (!scope.insert(name).second) return fail(fmt::format("ident {} is repeated", name));
  return {};
}

// Declared ahead because validate_binary and the visitor below recurse into each other.
Outcome<void> validate_expr(const Scope& scope, const m::Expr& expr);

// The left operand is checked first, so when both sides are bad the error names the left one.
Outcome<void> validate_binary(const Scope& scope, const m::Expr& lhs, const m::Expr& rhs) {
  if (auto r = validate_expr(scope, lhs); !r) return r;
  return validate_expr(scope, rhs);
}

// Literals need nothing. An Ident must be bound, and every compound node recurses into its
// sub-expressions. Field and Convert check only their operand, so the field name itself is never
// looked up in the scope.
Outcome<void> validate_expr(const Scope& scope, const m::Expr& expr) {
  struct Visitor {
    const Scope& scope;
    Outcome<void> operator()(const m::expr::Usize&) const { return {}; }
    Outcome<void> operator()(const m::expr::Float&) const { return {}; }
    Outcome<void> operator()(const m::expr::Ident& e) const { return require_bound(scope, e.name); }
    Outcome<void> operator()(const m::expr::Index& e) const {
      return validate_binary(scope, *e.base, *e.index);
    }
    Outcome<void> operator()(const m::expr::Field& e) const {
      return validate_expr(scope, *e.base);
    }
    Outcome<void> operator()(const m::expr::Convert& e) const {
      return validate_expr(scope, *e.operand);
    }
    Outcome<void> operator()(const m::expr::Apply& e) const {
      for (const m::Expr& arg : e.args) {
        if (auto r = validate_expr(scope, arg); !r) return r;
      }
      return {};
    }
    Outcome<void> operator()(const m::expr::Add& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::Sub& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::Mul& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::Div& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::Rem& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::Lt& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::Eq& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
    Outcome<void> operator()(const m::expr::And& e) const {
      return validate_binary(scope, *e.lhs, *e.rhs);
    }
  };
  return std::visit(Visitor{scope}, expr.node);
}

// Assignment never binds, so the root variable of every place must already exist. An Index place
// checks its base place and then its index expression, and a Field place checks only its base.
Outcome<void> validate_place(const Scope& scope, const m::Place& place) {
  struct Visitor {
    const Scope& scope;
    Outcome<void> operator()(const m::place::Var& p) const { return require_bound(scope, p.name); }
    Outcome<void> operator()(const m::place::Index& p) const {
      if (auto r = validate_place(scope, *p.base); !r) return r;
      return validate_expr(scope, p.index);
    }
    Outcome<void> operator()(const m::place::Field& p) const {
      return validate_place(scope, *p.base);
    }
  };
  return std::visit(Visitor{scope}, place.node);
}

Outcome<void> validate_exprs(const Scope& scope, const std::vector<m::Expr>& exprs) {
  for (const m::Expr& e : exprs) {
    if (auto r = validate_expr(scope, e); !r) return r;
  }
  return {};
}

// Declared ahead because For and If bodies recurse back into block validation.
Outcome<void> validate_block(m::Signature signature, const KernelNames& kernels, Scope& scope,
                             const m::Block& block);

// Checks one statement; bindings it makes go into `scope`.
Outcome<void> validate_stmt(m::Signature signature, const KernelNames& kernels, Scope& scope,
                            const m::Stmt& stmt) {
  // The scope is held by reference, so bindings made by Let, Alloc and StackAlloc land in the
  // caller's block scope and stay visible to later statements there.
  struct Visitor {
    m::Signature signature;
    const KernelNames& kernels;
    Scope& scope;

    // The value is checked before the name is bound, so "let x = x" fails on an unbound x. If x
    // was already bound, bind then rejects it as repeated.
    Outcome<void> operator()(const m::Let& s) const {
      if (auto r = validate_expr(scope, s.value); !r) return r;
      return bind(scope, s.name);
    }
    Outcome<void> operator()(const m::Assign& s) const {
      if (auto r = validate_place(scope, s.place); !r) return r;
      return validate_expr(scope, s.value);
    }
    Outcome<void> operator()(const m::Alloc& s) const {
      if (signature != m::Signature::Exec) return fail("alloc appears outside exec");
      return allocation(s.name, s.shape, s.layout);
    }
    Outcome<void> operator()(const m::StackAlloc& s) const {
      if (signature != m::Signature::Kernel) return fail("stack alloc appears outside kernel");
      return allocation(s.name, s.shape, s.layout);
    }
    // Free only requires the name to be bound and does not remove it from the scope, so later
    // statements may still reference it here.
    Outcome<void> operator()(const m::Free& s) const {
      if (signature != m::Signature::Exec) return fail("free appears outside exec");
      return require_bound(scope, s.name);
    }
    // Only names of kernel functions are in `kernels`, so dispatching count, ranks, shapes or exec
    // fails. Readonly arguments are checked before writeable ones.
    Outcome<void> operator()(const m::Dispatch& s) const {
      if (signature != m::Signature::Exec) return fail("dispatch appears outside exec");
      if (!kernels.contains(s.kernel)) {
        return fail(fmt::format("dispatch references nonexistent kernel {}", s.kernel));
      }
      for (const m::Ident& name : s.readonlys) {
        if (auto r = require_bound(scope, name); !r) return r;
      }
      for (const m::Ident& name : s.writeables) {
        if (auto r = require_bound(scope, name); !r) return r;
      }
      return {};
    }
    // The extent is checked in the outer scope before the loop variable is bound, so it cannot use
    // that variable. The body gets a copy, so the variable is gone after the loop.
    Outcome<void> operator()(const m::For& s) const {
      if (auto r = validate_expr(scope, s.extent); !r) return r;
      Scope inner = scope;
      if (auto r = bind(inner, s.var); !r) return r;
      return validate_block(signature, kernels, inner, s.body);
    }
    Outcome<void> operator()(const m::If& s) const {
      if (auto r = validate_expr(scope, s.cond); !r) return r;
      Scope inner = scope;
      return validate_block(signature, kernels, inner, s.body);
    }
    // Only a Count function must return a value, and every other signature must return none. Where
    // returns appear and whether any appears are not checked.
    Outcome<void> operator()(const m::Return& s) const {
      if (signature == m::Signature::Count) {
        if (!s.value) return fail("count returns without value");
        return validate_expr(scope, *s.value);
      }
      if (s.value) return fail("void function returns a value");
      return {};
    }

    // Shape and layout are checked before the name is bound, so they cannot mention the buffer
    // being allocated.
    Outcome<void> allocation(const m::Ident& name, const std::vector<m::Expr>& shape,
                             const std::vector<m::Expr>& layout) const {
      if (auto r = validate_exprs(scope, shape); !r) return r;
      if (auto r = validate_exprs(scope, layout); !r) return r;
      return bind(scope, name);
    }
  };
  return std::visit(Visitor{signature, kernels, scope}, stmt.node);
}

Outcome<void> validate_block(m::Signature signature, const KernelNames& kernels, Scope& scope,
                             const m::Block& block) {
  for (const m::Stmt& stmt : block.stmts) {
    if (auto r = validate_stmt(signature, kernels, scope, stmt); !r) return r;
  }
  return {};
}

// Building the set from the parameter list merges any duplicate parameter names without error.
// Body failures are prefixed "function <name> ".
Outcome<void> validate_function(const m::Fn& fn, const KernelNames& kernels) {
  const std::vector<m::Ident> params = m::signature_params(fn.signature);
  Scope scope(params.begin(), params.end());
  if (auto r = validate_block(fn.signature, kernels, scope, fn.body); !r) {
    return fail(fmt::format("function {} {}", fn.name, r.error()));
  }
  return {};
}

Outcome<void> check_signature(const m::Fn& fn, m::Signature expected, const std::string& role) {
  if (fn.signature != expected) {
    return fail(fmt::format("{} has signature {}", role, m::signature_name(fn.signature)));
  }
  return {};
}

}  // namespace

// Signatures are checked in a fixed order: count, ranks, shapes, exec, then kernels by position as
// "kernel 0", "kernel 1" and so on. The first mismatch found in that order is the one reported.
Outcome<void> validate_module(const m::Module& module) {
  using m::Signature;
  if (auto r = check_signature(module.count, Signature::Count, "count"); !r) return r;
  if (auto r = check_signature(module.ranks, Signature::Ranks, "ranks"); !r) return r;
  if (auto r = check_signature(module.shapes, Signature::Shapes, "shapes"); !r) return r;
  if (auto r = check_signature(module.exec, Signature::Exec, "exec"); !r) return r;
  for (std::size_t k = 0; k < module.kernels.size(); ++k) {
    const std::string role = fmt::format("kernel {}", k);
    if (auto r = check_signature(module.kernels[k], Signature::Kernel, role); !r) return r;
  }

  // The pointers point into `module`, so this list is valid only while the module is. Its order
  // fixes both the duplicate report and the body validation order.
  const std::vector<const m::Fn*> functions = [&] {
    std::vector<const m::Fn*> all = {&module.count, &module.ranks, &module.shapes, &module.exec};
    for (const m::Fn& kernel : module.kernels) all.push_back(&kernel);
    return all;
  }();

  std::set<m::Ident> names;
  for (const m::Fn* fn : functions) {
    // The later of two functions sharing a name is the one whose insert fails, and its name is
    // reported.
    if (!names.insert(fn->name).second) {
      return fail(fmt::format("function {} is repeated", fn->name));
    }
  }

  KernelNames kernels;
  for (const m::Fn& kernel : module.kernels) kernels.insert(kernel.name);

  // All signatures and names are verified before any body is walked.
  for (const m::Fn* fn : functions) {
    if (auto r = validate_function(*fn, kernels); !r) return r;
  }
  return {};
}

}  // namespace compiler::check::module
