/*
 * Validates a kernel program, stopping at the first failure. Buffers are checked first, then
 * output ids, then each kernel through the generic graph validator (which prefixes "node {}: "),
 * then the graph's wiring counts against each kernel's reads and writes. Within a kernel, the
 * parameter lists are checked, every loop id in the body is gathered into `loops`, and then the
 * body is walked by ActionChecker. The walk carries `scope`, the ids of the enclosing loops, and a
 * loop reference must be in both sets. Each level wraps the inner message in its own words.
 */
#include "check/kernel_program.h"
#include "outcome.h"

#include "check/graph.h"
#include "visit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <variant>
#include <vector>

namespace compiler::check::kernel_program {

using namespace ir::kernel_program;

namespace {

using LoopIds = std::set<std::size_t>;

// These are declared ahead because ActionChecker, defined before them, calls them, and
// validate_block in turn visits ActionChecker. This makes the walk mutually recursive.
Outcome<void> validate_kernel(const ir::kernel_program::KernelProgram& program,
                              const ir::kernel_program::Kernel& kernel);

// `loops`: every loop id of the kernel; `scope`: the ids of the loops that
// enclose `block`.
Outcome<void> validate_block(const ir::kernel_program::KernelProgram& program,
                             const ir::kernel_program::Kernel& kernel, const LoopIds& loops,
                             const LoopIds& scope,
                             const ir::kernel_program::Block<ir::kernel_program::BufferId>& block);

// One read access.
Outcome<void> validate_access(
    std::size_t buffer_count, const ir::kernel_program::Kernel& kernel, const LoopIds& loops,
    const LoopIds& scope, const ir::kernel_program::Access<ir::kernel_program::BufferId>& access);

// One index coordinate of an access: either a single loop or a reconstructed combination of loops.
Outcome<void> validate_iter(const LoopIds& loops, const LoopIds& scope,
                            const ir::kernel_program::Iter& iter);

// Walks a scale factor's expression tree. Each leaf is a read access.
Outcome<void> validate_scale_expr(
    std::size_t buffer_count, const ir::kernel_program::Kernel& kernel, const LoopIds& loops,
    const LoopIds& scope, const ir::kernel_program::ScalarExpr<ir::kernel_program::BufferId>& expr);

// Adds the id of every loop of `block`, recursively, to `ids`; fails on an id
// that is already there.
Outcome<void> collect_loop_ids(const ir::kernel_program::Block<ir::kernel_program::BufferId>& block,
                               LoopIds& ids);

using Id = BufferId;

// The returned value converts to the error state of any Outcome<void>, so callers can write
// `return fail(...)`.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// A linear scan over the kernel's id list.
bool contains(const std::vector<Id>& ids, Id id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A parameter is any buffer the kernel lists in its reads or its writes.
bool is_param(const Kernel& kernel, Id id) {
  return contains(kernel.reads, id) || contains(kernel.writes, id);
}

// A dimension reference (shape or layout) to `buffer`'s dimension `dim`.
Outcome<void> check_dim_ref(const KernelProgram& program, Id buffer, std::size_t dim) {
  // The range is tested before the buffer is indexed on the next line.
  if (buffer.value >= program.buffers.size())
    return fail(fmt::format("references nonexistent buffer {}", buffer.value));
  const std::size_t rank = program.buffers[buffer.value].shape.size();
  // For example, with a two-dim shape, dims 0 and 1 pass and dim 2 fails.
  if (dim >= rank)
    return fail(fmt::format("references nonexistent dim {} of buffer {}", dim, buffer.value));
  return {};
}

// Only input and output buffers are forced to global storage. Any other kind may use any storage.
// Each shape and layout dimension must name an existing dim of some buffer in the program.
Outcome<void> check_buffer(const KernelProgram& program, std::size_t b) {
  const Buffer& buffer = program.buffers[b];
  if (buffer.kind == BufferKind::Input && buffer.storage != Storage::Global)
    return fail(fmt::format("buffer {} input buffer must be global", b));
  if (buffer.kind == BufferKind::Output && buffer.storage != Storage::Global)
    return fail(fmt::format("buffer {} output buffer must be global", b));
  for (const BufferDim& dim : buffer.shape) {
    if (auto r = check_dim_ref(program, dim.buffer, dim.dim); !r)
      return fail(fmt::format("buffer {} shape {}", b, r.error()));
  }
  for (const Extent<Id>& dim : buffer.layout.dims) {
    if (auto r = check_dim_ref(program, dim.source, dim.dim); !r)
      return fail(fmt::format("buffer {} layout {}", b, r.error()));
  }
  return {};
}

// The check shared by the write access of every statement: existence, then
// coordinates, then membership in the kernel's writes.
Outcome<void> check_write(std::size_t buffer_count, const Kernel& kernel, const LoopIds& loops,
                          const LoopIds& scope, const Access<Id>& access) {
  // Order matters for the message: an out-of-range id reports "nonexistent" before its coordinates
  // or its membership are looked at.
  if (access.buffer.value >= buffer_count)
    return fail(fmt::format("references nonexistent buffer {}", access.buffer.value));
  for (const Iter& iter : access.indexes) {
    if (auto r = validate_iter(loops, scope, iter); !r) return r;
  }
  // A buffer that is only in `reads` fails here, so a readonly parameter can never be written.
  if (!contains(kernel.writes, access.buffer))
    return fail(fmt::format("writes buffer {} outside writeables", access.buffer.value));
  return {};
}

// The two cases are kept apart. For example, loop 3 defined elsewhere in the kernel but referenced
// outside its body gives "outside scope", while an id used by no loop gives "nonexistent".
Outcome<void> check_loop_ref(const LoopIds& loops, const LoopIds& scope, std::size_t id) {
  if (!loops.contains(id)) return fail(fmt::format("references nonexistent loop {}", id));
  if (!scope.contains(id)) return fail(fmt::format("references loop {} outside scope", id));
  return {};
}

// Visitor over an action's variant. One checker is built per block, holding references to that
// block's `scope`.
struct ActionChecker {
  const KernelProgram& program;
  const Kernel& kernel;
  const LoopIds& loops;
  const LoopIds& scope;

  std::size_t buffer_count() const { return program.buffers.size(); }

  Outcome<void> operator()(const Action<Id>::Loop& loop) const {
    const Extent<Id>& extent = loop.extent;
    Outcome<void> r = check_dim_ref(program, extent.source, extent.dim);
    // The parameter test runs only if the dim reference is valid, so a single message comes out,
    // wrapped as "loop {} extent ...".
    if (r && !is_param(kernel, extent.source))
      r = fail(fmt::format("references buffer {} outside params", extent.source.value));
    if (!r) return fail(fmt::format("loop {} extent {}", loop.id, r.error()));
    // `inner` is a copy, so a loop's id is in scope only inside its own body and never for the
    // actions that follow it in the same block.
    LoopIds inner = scope;
    inner.insert(loop.id);
    return validate_block(program, kernel, loops, inner, loop.body);
  }

  Outcome<void> operator()(const Action<Id>::Init& init) const {
    if (auto r = check_write(buffer_count(), kernel, loops, scope, init.write); !r)
      return fail(fmt::format("init {}", r.error()));
    // Each zero-check id must be a loop that encloses this init.
    for (std::size_t id : init.zero_check) {
      if (auto r = check_loop_ref(loops, scope, id); !r)
        return fail(fmt::format("init zero check {}", r.error()));
    }
    return {};
  }

  Outcome<void> operator()(const Action<Id>::Compute& compute) const {
    if (auto r = check_write(buffer_count(), kernel, loops, scope, compute.write); !r)
      return fail(fmt::format("compute write {}", r.error()));
    for (std::size_t j = 0; j < compute.reads.size(); ++j) {
      if (auto r = validate_access(buffer_count(), kernel, loops, scope, compute.reads[j]); !r)
        return fail(fmt::format("compute read {} {}", j, r.error()));
    }
    // A guard is accepted only with exactly two reads and a Sub or Div op. Any other op or read
    // count fails, even though every access above was valid.
    if (compute.guard_equal &&
        (compute.reads.size() != 2 || (compute.op != Op::Sub && compute.op != Op::Div)))
      return fail("compute guard needs a two-operand difference or quotient");
    return {};
  }

  Outcome<void> operator()(const Action<Id>::Snapshot& snapshot) const {
    if (auto r = check_write(buffer_count(), kernel, loops, scope, snapshot.write); !r)
      return fail(fmt::format("snapshot write {}", r.error()));
    if (auto r = validate_access(buffer_count(), kernel, loops, scope, snapshot.read); !r)
      return fail(fmt::format("snapshot read {}", r.error()));
    return {};
  }

  Outcome<void> operator()(const Action<Id>::Scale& scale) const {
    if (auto r = check_write(buffer_count(), kernel, loops, scope, scale.write); !r)
      return fail(fmt::format("scale write {}", r.error()));
    // The factor may read only parameter buffers, through the same access check as plain reads.
    if (auto r = validate_scale_expr(buffer_count(), kernel, loops, scope, scale.factor); !r)
      return fail(fmt::format("scale factor {}", r.error()));
    return {};
  }
};

// The parameter lists are checked for range and duplicates, and reads and writes must not share a
// buffer. For example, reads {0,1} with writes {1} fails with "buffer 1 is both read and written".
Outcome<void> validate_kernel(const KernelProgram& program, const Kernel& kernel) {
  const std::size_t n = program.buffers.size();
  std::set<Id> reads;
  for (Id id : kernel.reads) {
    if (id.value >= n) return fail(fmt::format("read references nonexistent buffer {}", id.value));
    if (!reads.insert(id).second) return fail(fmt::format("read repeats buffer {}", id.value));
  }
  std::set<Id> writes;
  for (Id id : kernel.writes) {
    if (id.value >= n) return fail(fmt::format("write references nonexistent buffer {}", id.value));
    if (!writes.insert(id).second) return fail(fmt::format("write repeats buffer {}", id.value));
    if (reads.contains(id))
      return fail(fmt::format("buffer {} is both read and written", id.value));
  }
  LoopIds loops;
  // All loop ids are gathered before the walk, so a repeated id is reported before any access
  // error. It also lets a reference to a non-enclosing loop be reported as out of scope rather
  // than nonexistent.
  if (auto r = collect_loop_ids(kernel.body, loops); !r) return r;
  // The top-level body starts with no enclosing loops.
  return validate_block(program, kernel, loops, LoopIds{}, kernel.body);
}

Outcome<void> validate_block(const KernelProgram& program, const Kernel& kernel,
                             const LoopIds& loops, const LoopIds& scope, const Block<Id>& block) {
  const ActionChecker checker{program, kernel, loops, scope};
  for (const Action<Id>& action : block.actions) {
    // The walk stops at the first action that fails and returns its message unchanged.
    if (auto r = std::visit(checker, action.value); !r) return r;
  }
  return {};
}

Outcome<void> validate_access(std::size_t buffer_count, const Kernel& kernel, const LoopIds& loops,
                              const LoopIds& scope, const Access<Id>& access) {
  // Membership is tested before range, so an id outside the parameters reports "outside params"
  // even if it is also past the buffer count.
  if (!is_param(kernel, access.buffer))
    return fail(fmt::format("references buffer {} outside params", access.buffer.value));
  if (access.buffer.value >= buffer_count)
    return fail(fmt::format("references nonexistent buffer {}", access.buffer.value));
  for (const Iter& iter : access.indexes) {
    if (auto r = validate_iter(loops, scope, iter); !r) return r;
  }
  return {};
}

Outcome<void> validate_reconstructed(const LoopIds& loops, const LoopIds& scope,
                                     const Iter::Reconstructed& rec) {
  // At least one loop is required, and there must be exactly one fewer factor than loops. For
  // example, 3 loops need 2 factors; 3 loops with 3 factors fails.
  if (rec.loops.empty()) return fail("reconstructed iterator has no loops");
  if (rec.loops.size() != rec.factors.size() + 1)
    return fail(fmt::format("reconstructed iterator has {} loops and {} factors", rec.loops.size(),
                            rec.factors.size()));
  // Every combined loop must exist and enclose the access.
  for (std::size_t id : rec.loops) {
    if (auto r = check_loop_ref(loops, scope, id); !r) return r;
  }
  return {};
}

Outcome<void> validate_iter(const LoopIds& loops, const LoopIds& scope, const Iter& iter) {
  return std::visit(
      overloaded{
          [&](const Iter::Loop& loop) { return check_loop_ref(loops, scope, loop.id); },
          [&](const Iter::Reconstructed& rec) { return validate_reconstructed(loops, scope, rec); },
      },
      iter.value);
}

// Recurses through Unary and Binary nodes down to the Read leaves, which are checked as accesses.
Outcome<void> validate_scale_expr(std::size_t buffer_count, const Kernel& kernel,
                                  const LoopIds& loops, const LoopIds& scope,
                                  const ScalarExpr<Id>& expr) {
  struct Visitor {
    std::size_t buffer_count;
    const Kernel& kernel;
    const LoopIds& loops;
    const LoopIds& scope;
    Outcome<void> operator()(const ScalarExpr<Id>::Read& read) const {
      return validate_access(buffer_count, kernel, loops, scope, read.access);
    }
    Outcome<void> operator()(const ScalarExpr<Id>::Unary& unary) const {
      return validate_scale_expr(buffer_count, kernel, loops, scope, *unary.operand);
    }
    Outcome<void> operator()(const ScalarExpr<Id>::Binary& binary) const {
      // The left operand is checked first, and its failure is returned without looking at the
      // right.
      if (auto r = validate_scale_expr(buffer_count, kernel, loops, scope, *binary.lhs); !r)
        return r;
      return validate_scale_expr(buffer_count, kernel, loops, scope, *binary.rhs);
    }
  };
  return std::visit(Visitor{buffer_count, kernel, loops, scope}, expr.value);
}

// Only Loop actions carry ids. Their bodies are searched depth first, so an id must be unique
// across the whole kernel, not just among siblings.
Outcome<void> collect_loop_ids(const Block<Id>& block, LoopIds& ids) {
  for (const Action<Id>& action : block.actions) {
    const auto* loop = std::get_if<Action<Id>::Loop>(&action.value);
    if (loop == nullptr) continue;
    if (!ids.insert(loop->id).second) return fail(fmt::format("loop id {} is repeated", loop->id));
    if (auto r = collect_loop_ids(loop->body, ids); !r) return r;
  }
  return {};
}

}  // namespace

// Buffers are validated before kernels, so a bad buffer is reported first and without a node
// prefix.
Outcome<void> validate_kernel_program(const KernelProgram& program) {
  const std::size_t n = program.buffers.size();
  for (std::size_t b = 0; b < n; ++b) {
    if (auto r = check_buffer(program, b); !r) return r;
  }
  // Output ids need only be in range. Their kind and storage are not compared here.
  for (Id output : program.outputs) {
    if (output.value >= n)
      return fail(fmt::format("output references nonexistent buffer {}", output.value));
  }
  auto check_kernel = [&](const Kernel& kernel) { return validate_kernel(program, kernel); };
  // Kernel messages come back prefixed "node {}: " by validate_graph, and sources are checked
  // against node order and output counts.
  if (auto r = graph::validate_graph(program.graph, check_kernel); !r) return r;
  // The graph may take fewer inputs than there are buffers, never more.
  if (program.graph.inputs.size() > n)
    return fail(fmt::format("graph has {} inputs for {} buffers", program.graph.inputs.size(), n));
  for (std::size_t i = 0; i < program.graph.nodes.size(); ++i) {
    const auto& node = program.graph.nodes[i];
    // Each source of a node feeds one kernel read, and each output slot corresponds to one kernel
    // write. For example, a kernel with reads {0,2} and writes {3} needs two sources and an
    // output_count of 1.
    if (node.inputs.size() != node.value.reads.size())
      return fail(fmt::format("node {}: graph has {} inputs for {} kernel reads", i,
                              node.inputs.size(), node.value.reads.size()));
    if (node.output_count != node.value.writes.size())
      return fail(fmt::format("node {}: graph has {} outputs for {} kernel writes", i,
                              node.output_count, node.value.writes.size()));
  }
  return {};
}

}  // namespace compiler::check::kernel_program
