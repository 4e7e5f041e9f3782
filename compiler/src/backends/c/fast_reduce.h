// Recognises the fast tier's reduction loops: serial loops whose only
// loop-carried values are accumulations into elements that stay fixed while
// the loop runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ir/module.h"

namespace compiler::backends::c::fast {

struct Accumulation {
  std::size_t stmt = 0;  // position in the loop body
  ir::common::Op op = ir::common::Op::Add;
  ir::module::Place place;  // the element accumulated into
};

// A loop body element used only within one iteration: written before it is
// read, in no other statement of the kernel.
struct Temporary {
  std::string buffer;  // a local's data array
  std::size_t index = 0;
};

struct Reduction {
  std::vector<Accumulation> accumulations;
  std::vector<Temporary> temporaries;
};

// The reduction `loop` is, or none. `kernel` is the whole kernel body, in
// which the loop's temporaries may appear nowhere else; `locals` are the
// kernel-local data arrays.
std::optional<Reduction> find_reduction(const ir::module::For& loop,
                                        const ir::module::Block& kernel,
                                        const std::vector<std::string>& locals);

// For a nest `for r { for j { body } }` whose inner extent does not depend
// on r and whose body only accumulates into elements that stay fixed while
// r runs (through temporaries private to one iteration): the inner loop and
// the body's accumulations seen as a reduction over r. Several values of r
// can then be combined before each element is updated once.
struct Jam {
  const ir::module::For* inner = nullptr;
  Reduction reduction;
};
std::optional<Jam> find_jam(const ir::module::For& outer, const ir::module::Block& kernel,
                            const std::vector<std::string>& locals);

// An element that `loop` reads and writes only through updates
// `p = p + e` (at least one) and `p = p * e`, possibly under conditions, at
// an index fixed while the loop runs, or none. Such an element (the online
// form's running sum) can be carried through the loop in double precision.
std::optional<ir::module::Place> find_promoted(const ir::module::For& loop);

// `block` with every access to element `place` (stores, reads, conditions,
// nested loops) replaced by the name `to`.
ir::module::Block replace_element(const ir::module::Block& block, const ir::module::Place& place,
                                  const std::string& to);

// Every name the expression reads, in evaluation order, with the index
// expression when the name is the base of an element access.
void collect_names(const ir::module::Expr& expr,
                   std::vector<std::pair<std::string, const ir::module::Expr*>>& out);

// Every name the block reads or writes, statement by statement, as
// collect_names gives them (a stored element's name with its index).
void collect_block_names(const ir::module::Block& block,
                         std::vector<std::pair<std::string, const ir::module::Expr*>>& out);

}  // namespace compiler::backends::c::fast
