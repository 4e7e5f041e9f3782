#include "backends/cuda/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>


namespace compiler::backends::cuda {

namespace {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;
using ir::common::Base;
using ir::common::Extent;
using ir::common::ExtentKind;
using ir::common::Op;
using ir::common::Semantic;
using ir::common::Split;
using ep::ExecRef;
using ep::KernelRef;
using ep::ShapeDim;
using Lines = std::vector<std::string>;
using A = ep::Action<KernelRef>;
using SE = ep::ScalarExpr<KernelRef>;

std::unexpected<RenderError> fail(std::string message) {
  return std::unexpected(RenderError{std::move(message)});
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::size_t product(const std::vector<std::size_t>& factors) {
  std::size_t p = 1;
  for (std::size_t f : factors) p *= f;
  return p;
}

// "a op b op c"; the empty text without operands.
std::string join_op(const std::vector<std::string>& operands, std::string_view op) {
  return join(operands, fmt::format(" {} ", op));
}

// f(f(a, b), c); "0.0f" without operands, the operand itself with one.
std::string render_call_fold(std::string_view function, const std::vector<std::string>& operands) {
  if (operands.empty()) return "0.0f";
  std::string text = operands[0];
  for (std::size_t i = 1; i < operands.size(); ++i) {
    text = fmt::format("{}({}, {})", function, text, operands[i]);
  }
  return text;
}

// Logical exclusive or of floats, each operand compared with zero, folded
// from the left exactly as the C text spells it.
std::string render_xor(const std::vector<std::string>& operands) {
  if (operands.empty()) return "0";
  std::string text = operands[0];
  for (std::size_t i = 1; i < operands.size(); ++i) {
    text = fmt::format("((({}) != 0.0f) != (({}) != 0.0f))", text, operands[i]);
  }
  return text;
}

// Whether render_op's text for `op` over `n` operands binds as one operand
// of an enclosing infix operator without parentheses: function calls,
// the fully parenthesised exclusive or, and a single operand passed through.
bool renders_atomic(Op op, std::size_t n) {
  switch (op) {
    case Op::Max:
    case Op::Min:
    case Op::Pow:
    case Op::Log:
    case Op::Xor: return true;
    case Op::Add:
    case Op::Mul:
    case Op::And:
    case Op::Or: return n == 1;
    case Op::Div:
    case Op::Sub:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
    case Op::Not: return false;
  }
  return false;
}

std::string_view identity_of(Op op, bool& found) {
  found = true;
  switch (op) {
    case Op::Add:
    case Op::Or:
    case Op::Xor: return "0.0f";
    case Op::Mul:
    case Op::And: return "1.0f";
    case Op::Max: return "(-INFINITY)";
    case Op::Min: return "INFINITY";
    case Op::Div:
    case Op::Sub:
    case Op::Pow:
    case Op::Log:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
    case Op::Not: break;
  }
  found = false;
  return {};
}

// An optional "+" and at least one digit, fitting in 64 bits.
std::optional<std::uint64_t> parse_static(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// (dimension d of a kernel's parameter or local) equals (dimension `dim` of
// program input `input`).
struct SemanticDim {
  std::size_t position = 0;
  KernelRef ref;
  ShapeDim shape_dim;
};
using SemanticDims = std::vector<SemanticDim>;

std::string ref_name(const KernelRef& ref) {
  struct Visitor {
    std::string operator()(const ep::Param& p) const {
      return p.arg == ep::Arg::Readonly ? fmt::format("readonlys[{}]", p.ind)
                                        : fmt::format("writeables[{}]", p.ind);
    }
    std::string operator()(const ep::Local& l) const { return fmt::format("l{}", l.index); }
  };
  return std::visit(Visitor{}, ref.value);
}

std::string buffer_dim(const KernelRef& ref, std::size_t d) {
  return fmt::format("{}.shape[{}]", ref_name(ref), d);
}

// sum over p of variables[p] * product(factors[p..]).
std::string reconstruct_index(const std::vector<std::string>& variables,
                              const std::vector<std::size_t>& factors) {
  std::vector<std::string> terms;
  for (std::size_t p = 0; p < variables.size(); ++p) {
    std::size_t prod = 1;
    for (std::size_t k = p; k < factors.size(); ++k) prod *= factors[k];
    terms.push_back(prod == 1 ? variables[p] : fmt::format("{} * {}", variables[p], prod));
  }
  return join(terms, " + ");
}

const char* const kPreamble =
    "#include <cuda_runtime.h>\n"
    "#include <math.h>\n"
    "#include <stddef.h>\n"
    "#include <stdint.h>\n"
    "#include <stdio.h>\n"
    "#include <stdlib.h>\n"
    "\n"
    "typedef struct { const float* data; const size_t* shape; const size_t rank; } Tensor;\n"
    "typedef struct { float* data; const size_t* shape; const size_t rank; } TensorMut;\n"
    "typedef struct { const float* data; const size_t* shape; const size_t* layout; } View;\n"
    "typedef struct { float* data; const size_t* shape; const size_t* layout; } ViewMut;\n"
    "\n"
    "#define CUDA_CHECK(expr) do { cudaError_t err__ = (expr); if (err__ != cudaSuccess) "
    "abort(); } while (0)\n"
    "\n"
    "static size_t intermediate_bytes(size_t ndims, const size_t* layout) {\n"
    "  size_t n = sizeof(float);\n"
    "  for (size_t i = 0; i < ndims; ++i) {\n"
    "    if (layout[i] != 0 && n > SIZE_MAX / layout[i]) {\n"
    "      fputs(\"quarn: an intermediate needs more bytes than can be addressed\\n\", stderr);\n"
    "      abort();\n"
    "    }\n"
    "    n *= layout[i];\n"
    "  }\n"
    "  return n;\n"
    "}\n"
    "\n"
    "static size_t* copy_size_array(size_t n, const size_t* src) {\n"
    "  if (n == 0) return NULL;\n"
    "  size_t* dst = NULL;\n"
    "  CUDA_CHECK(cudaMalloc((void**)&dst, n * sizeof(size_t)));\n"
    "  CUDA_CHECK(cudaMemcpy(dst, src, n * sizeof(size_t), cudaMemcpyHostToDevice));\n"
    "  return dst;\n"
    "}\n"
    "\n"
    "static View as_device_view(const Tensor* t) {\n"
    "  size_t* shape = copy_size_array(t->rank, t->shape);\n"
    "  return (View){ .data = t->data, .shape = shape, .layout = shape };\n"
    "}\n"
    "\n"
    "static ViewMut as_device_view_mut(const TensorMut* t) {\n"
    "  size_t* shape = copy_size_array(t->rank, t->shape);\n"
    "  return (ViewMut){ .data = t->data, .shape = shape, .layout = shape };\n"
    "}\n"
    "\n"
    "static ViewMut alloc_view_mut(size_t ndims, const size_t* layout, const size_t* shape) {\n"
    "  size_t n = intermediate_bytes(ndims, layout);\n"
    "  float* data = NULL;\n"
    "  if (cudaMalloc((void**)&data, n) != cudaSuccess) {\n"
    "    fprintf(stderr, \"quarn: cannot allocate %zu bytes of device memory for an "
    "intermediate\\n\", n);\n"
    "    abort();\n"
    "  }\n"
    "  return (ViewMut){ .data = data, .shape = copy_size_array(ndims, shape), .layout = "
    "copy_size_array(ndims, layout) };\n"
    "}\n"
    "\n"
    "static void free_view_meta(View view) {\n"
    "  CUDA_CHECK(cudaFree((void*)view.shape));\n"
    "}\n"
    "\n"
    "static void free_view_mut_meta(ViewMut view) {\n"
    "  CUDA_CHECK(cudaFree((void*)view.shape));\n"
    "  if (view.layout != view.shape) CUDA_CHECK(cudaFree((void*)view.layout));\n"
    "}\n"
    "\n"
    "static void free_view_mut(ViewMut view) {\n"
    "  CUDA_CHECK(cudaFree(view.data));\n"
    "  CUDA_CHECK(cudaFree((void*)view.shape));\n"
    "  if (view.layout != view.shape) CUDA_CHECK(cudaFree((void*)view.layout));\n"
    "}\n"
    "\n"
    "static View view_mut_as_view(const ViewMut* t) {\n"
    "  return (View){ .data = t->data, .shape = t->shape, .layout = t->layout };\n"
    "}\n"
    "\n";

// ------------------------------------------------------------- one kernel

struct ScopeEntry {
  std::string variable;
  Extent<KernelRef> extent;
};

class KernelRenderer {
 public:
  KernelRenderer(const pm::DeviceKernel& kernel, SemanticDims dims)
      : kernel_(kernel), dims_(std::move(dims)) {
    collect_initialized(kernel_.actions);
  }

  RenderResult<std::string> render(std::size_t k) {
    Lines lines;
    static constexpr const char* kGroup[] = {"blockIdx.x", "blockIdx.y", "blockIdx.z"};
    static constexpr const char* kLane[] = {"threadIdx.x", "threadIdx.y", "threadIdx.z"};
    const auto coordinates = [&](const std::vector<ep::ExecutionDim>& dims,
                                 const char* const* names) {
      for (std::size_t j = 0; j < dims.size() && j < 3; ++j) {
        const std::string var = fmt::format("i{}", dims[j].loop_id);
        lines.push_back(fmt::format("const size_t {} = {};", var, names[j]));
        scope_.emplace_back(dims[j].loop_id, ScopeEntry{var, dims[j].extent});
      }
    };
    coordinates(kernel_.execution.group, kGroup);
    coordinates(kernel_.execution.lane, kLane);

    for (std::size_t l = 0; l < kernel_.locals.size(); ++l) {
      auto local = render_local(l);
      if (!local) return std::unexpected(local.error());
      lines.insert(lines.end(), local->begin(), local->end());
    }

    // Each guard sees the coordinates up to its own, as the nested loops of
    // the C text do; a guard on a level of a split index whose other levels
    // are later coordinates sees them all, since the whole index is only
    // known once every level is (the C text checks it inside every loop).
    std::vector<const ep::ExecutionDim*> all;
    for (const auto* dims : {&kernel_.execution.group, &kernel_.execution.lane})
      for (const ep::ExecutionDim& dim : *dims) all.push_back(&dim);
    std::size_t guards = 0;
    for (std::size_t p = 0; p < all.size(); ++p) {
      const ep::ExecutionDim& dim = *all[p];
      if (!dim.guard) continue;
      std::size_t depth = p + 1;
      for (std::size_t later = p + 1; later < all.size(); ++later) {
        if (same_index(all[later]->extent, dim.extent)) depth = all.size();
      }
      lines.push_back(fmt::format(
          "if ({} < {}) {{", reconstruct_extent_index(dim.extent.source, dim.extent.dim, depth),
          buffer_dim(dim.extent.source, dim.extent.dim)));
      ++guards;
    }
    auto body = render_block(kernel_.actions);
    if (!body) return std::unexpected(body.error());
    lines.insert(lines.end(), body->begin(), body->end());
    for (std::size_t g = 0; g < guards; ++g) lines.push_back("}");

    return fmt::format(
        "static __global__ void f{}(const View* readonlys, ViewMut* writeables) {{\n{}\n}}", k,
        indent_lines(lines));
  }

 private:
  void collect_initialized(const std::vector<A>& actions) {
    for (const A& action : actions) {
      if (const auto* loop = std::get_if<A::Loop>(&action.value)) {
        collect_initialized(loop->body.actions);
      } else if (const auto* init = std::get_if<A::Init>(&action.value)) {
        if (std::find(initialized_.begin(), initialized_.end(), init->write.buffer) ==
            initialized_.end())
          initialized_.push_back(init->write.buffer);
      }
    }
  }

  bool is_initialized(const KernelRef& ref) const {
    return std::find(initialized_.begin(), initialized_.end(), ref) != initialized_.end();
  }

  RenderResult<std::string> input_dim(std::size_t input, std::size_t dim) const {
    for (const SemanticDim& entry : dims_) {
      if (entry.shape_dim.input == input && entry.shape_dim.dim == dim)
        return buffer_dim(entry.ref, entry.position);
    }
    return fail(fmt::format("input {} dim {} is not available in kernel", input, dim));
  }

  RenderResult<Lines> render_local(std::size_t l) const {
    const ep::LocalBuffer& local = kernel_.locals[l];
    if (local.storage == ep::Storage::Global) return fail(fmt::format("local {} is global", l));
    std::vector<std::string> layout;
    std::uint64_t elements = 1;
    for (const Extent<ep::Input>& extent : local.layout) {
      auto full = input_dim(extent.source.value, extent.dim);
      if (!full) return std::unexpected(full.error());
      std::string text = extent_expr(std::move(*full), extent.kind);
      const auto value = parse_static(text);
      if (!value) return fail(fmt::format("local {} layout is not static", l));
      elements *= *value;
      layout.push_back(std::move(text));
    }
    std::vector<std::string> shape;
    for (const ShapeDim& d : local.shape.dims) {
      auto text = input_dim(d.input, d.dim);
      if (!text) return std::unexpected(text.error());
      shape.push_back(std::move(*text));
    }
    const std::string name = fmt::format("l{}", l);
    return Lines{
        fmt::format("float {}_data[{}];", name, elements),
        render_array_decl(name + "_layout", layout),
        render_array_decl(name + "_shape", shape),
        fmt::format("ViewMut {0} = (ViewMut){{ .data = {0}_data, .shape = {1}, .layout = {2} }};",
                    name, name + "_shape", name + "_layout"),
    };
  }

  const SemanticDim* dim_entry(const KernelRef& ref, std::size_t position) const {
    for (const SemanticDim& entry : dims_) {
      if (entry.ref == ref && entry.position == position) return &entry;
    }
    return nullptr;
  }

  // Whether a loop over `loop` iterates the index of buffer dimension
  // (source, dim): it reads that dimension, or it is a level of a split
  // index over the same program-input dimension.
  bool iterates(const ep::Extent<KernelRef>& loop, const KernelRef& source, std::size_t dim) const {
    if (loop.source == source && loop.dim == dim) return true;
    if (std::holds_alternative<Semantic>(loop.kind)) return false;
    const SemanticDim* mine = dim_entry(source, dim);
    const SemanticDim* theirs = dim_entry(loop.source, loop.dim);
    return mine != nullptr && theirs != nullptr && theirs->shape_dim == mine->shape_dim;
  }

  bool same_index(const ep::Extent<KernelRef>& a, const ep::Extent<KernelRef>& b) const {
    return iterates(a, b.source, b.dim) && iterates(b, a.source, a.dim);
  }

  // The index a guarded dimension or loop iterates, rebuilt from the loops
  // in scope, exactly as the C text rebuilds it: from those reading the same
  // buffer dimension when they hold every level, which keeps apart two split
  // indexes over equal extents; otherwise from every loop `iterates`
  // accepts, for a fused producer whose outer levels are its consumer's
  // loops. `depth` is the number of scope entries visible at the guard.
  std::string reconstruct_extent_index(const KernelRef& source, std::size_t dim,
                                       std::size_t depth) const {
    auto strict = collect_levels(
        [&](const ScopeEntry& info) {
          return info.extent.source == source && info.extent.dim == dim;
        },
        depth);
    if (strict.second) return rebuild_index(std::move(strict.first));
    auto relaxed = collect_levels(
        [&](const ScopeEntry& info) { return iterates(info.extent, source, dim); }, depth);
    return rebuild_index(std::move(relaxed.first));
  }

  static bool is_base(const ScopeEntry& info) {
    return std::holds_alternative<Base>(info.extent.kind);
  }

  // The scope entries `matches` accepts as levels of one index, and whether
  // they are all of its levels. The walk goes outward from the innermost
  // visible entry; it ends at the base loop once every split level of that
  // base is in hand, and otherwise goes on past the base for the levels a
  // schedule nested outside it.
  template <class Matches>
  std::pair<std::vector<const ScopeEntry*>, bool> collect_levels(Matches matches,
                                                                 std::size_t depth) const {
    std::vector<const ScopeEntry*> collected;
    auto has_level = [&](std::size_t level) {
      return std::any_of(collected.begin(), collected.end(), [&](const ScopeEntry* info) {
        const auto* s = std::get_if<Split>(&info->extent.kind);
        return s != nullptr && s->level == level;
      });
    };
    std::optional<std::size_t> levels;
    auto complete = [&] {
      for (std::size_t level = 1; level <= *levels; ++level)
        if (!has_level(level)) return false;
      return true;
    };
    for (std::size_t at = depth; at-- > 0;) {
      const ScopeEntry& info = scope_[at].second;
      if (!matches(info)) continue;
      if (!levels) {
        collected.push_back(&info);
        if (!is_base(info)) continue;
        levels = std::get<Base>(info.extent.kind).factors.size();
        if (complete()) break;
        continue;
      }
      if (is_base(info)) break;
      const auto* split = std::get_if<Split>(&info.extent.kind);
      if (split == nullptr || split->level > *levels || has_level(split->level)) continue;
      collected.push_back(&info);
      if (complete()) break;
    }
    const bool whole = levels && complete();
    return {std::move(collected), whole};
  }

  // The index value of the `collected` levels.
  static std::string rebuild_index(std::vector<const ScopeEntry*> collected) {
    std::reverse(collected.begin(), collected.end());
    auto rank = [](const ScopeEntry* info) -> std::pair<int, std::size_t> {
      if (const auto* s = std::get_if<Split>(&info->extent.kind)) return {1, s->level};
      return {0, 0};
    };
    std::stable_sort(collected.begin(), collected.end(),
                     [&](const ScopeEntry* a, const ScopeEntry* b) { return rank(a) < rank(b); });
    std::vector<std::size_t> factors;
    const ScopeEntry* base = nullptr;
    for (const ScopeEntry* info : collected) {
      if (is_base(*info)) {
        base = info;
        break;
      }
    }
    if (base != nullptr) {
      factors = std::get<Base>(base->extent.kind).factors;
    } else {
      for (const ScopeEntry* info : collected) {
        if (const auto* s = std::get_if<Split>(&info->extent.kind)) factors.push_back(s->factor);
      }
      const std::size_t keep = collected.empty() ? 0 : collected.size() - 1;
      if (factors.size() > keep) factors.erase(factors.begin(), factors.end() - keep);
    }
    std::vector<std::string> variables;
    for (const ScopeEntry* info : collected) variables.push_back(info->variable);
    return reconstruct_index(variables, factors);
  }

  const ScopeEntry* find_scope(std::size_t id) const {
    for (const auto& [loop_id, entry] : scope_) {
      if (loop_id == id) return &entry;
    }
    return nullptr;
  }

  RenderResult<std::string> lower_iter(const ir::kernel_program::Iter& iter) const {
    using Iter = ir::kernel_program::Iter;
    if (const auto* loop = std::get_if<Iter::Loop>(&iter.value)) {
      const ScopeEntry* found = find_scope(loop->id);
      if (found == nullptr) return fail(fmt::format("loop {} is not in scope", loop->id));
      return found->variable;
    }
    const auto& rec = std::get<Iter::Reconstructed>(iter.value);
    std::vector<std::string> variables;
    for (std::size_t id : rec.loops) {
      const ScopeEntry* found = find_scope(id);
      if (found == nullptr) return fail(fmt::format("loop {} is not in scope", id));
      variables.push_back(found->variable);
    }
    return reconstruct_index(variables, rec.factors);
  }

  RenderResult<std::string> lower_read(const ep::Access<KernelRef>& access) const {
    const std::string name = ref_name(access.buffer);
    if (access.indexes.empty()) return fmt::format("{}.data[0]", name);
    std::vector<std::string> terms;
    const std::size_t n = access.indexes.size();
    for (std::size_t d = 0; d < n; ++d) {
      auto c = lower_iter(access.indexes[d]);
      if (!c) return c;
      if (d + 1 == n) {
        terms.push_back(std::move(*c));
        continue;
      }
      std::vector<std::string> strides;
      for (std::size_t e = d + 1; e < n; ++e) strides.push_back(fmt::format("{}.layout[{}]", name, e));
      terms.push_back(fmt::format("({}) * {}", *c, join(strides, " * ")));
    }
    return fmt::format("{}.data[{}]", name, join(terms, " + "));
  }

  // A scale factor; a compound operand of an infix operator is
  // parenthesised, so that the text computes the factor as it is built.
  RenderResult<std::string> lower_scale_expr(const SE& expr, bool& atomic) const {
    if (const auto* read = std::get_if<SE::Read>(&expr.value)) {
      atomic = true;
      return lower_read(read->access);
    }
    std::vector<std::string> operands;
    std::vector<bool> atomics;
    Op op = Op::Add;
    const auto operand = [&](const SE& e) -> RenderResult<void> {
      bool a = false;
      auto text = lower_scale_expr(e, a);
      if (!text) return std::unexpected(text.error());
      operands.push_back(std::move(*text));
      atomics.push_back(a);
      return {};
    };
    if (const auto* unary = std::get_if<SE::Unary>(&expr.value)) {
      op = unary->op;
      if (auto ok = operand(*unary->operand); !ok) return std::unexpected(ok.error());
    } else {
      const auto& binary = std::get<SE::Binary>(expr.value);
      op = binary.op;
      if (auto ok = operand(*binary.lhs); !ok) return std::unexpected(ok.error());
      if (auto ok = operand(*binary.rhs); !ok) return std::unexpected(ok.error());
    }
    const bool call = op == Op::Max || op == Op::Min || op == Op::Pow || op == Op::Log;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (!atomics[i] && !call) operands[i] = fmt::format("({})", operands[i]);
    }
    atomic = renders_atomic(op, operands.size()) && (operands.size() != 1 || atomics[0] || call);
    return render_op(op, operands);
  }

  // "old != new" for the first two-operand node of a rescale factor, or
  // the empty text when it has none.
  RenderResult<std::string> scale_changed_condition(const SE& expr) const {
    if (const auto* unary = std::get_if<SE::Unary>(&expr.value))
      return scale_changed_condition(*unary->operand);
    const auto* binary = std::get_if<SE::Binary>(&expr.value);
    if (binary == nullptr) return std::string();
    bool atomic = false;
    auto lhs = lower_scale_expr(*binary->lhs, atomic);
    if (!lhs) return lhs;
    auto rhs = lower_scale_expr(*binary->rhs, atomic);
    if (!rhs) return rhs;
    return render_op(Op::Ne, {*lhs, *rhs});
  }

  RenderResult<Lines> render_block(const std::vector<A>& actions) {
    Lines lines;
    for (const A& action : actions) {
      auto part = render_action(action);
      if (!part) return part;
      lines.insert(lines.end(), part->begin(), part->end());
    }
    return lines;
  }

  RenderResult<Lines> render_action(const A& action) {
    if (const auto* loop = std::get_if<A::Loop>(&action.value)) {
      const std::string var = fmt::format("i{}", loop->id);
      scope_.emplace_back(loop->id, ScopeEntry{var, loop->extent});
      Lines lines;
      lines.push_back(fmt::format(
          "for (size_t {0} = 0; {0} < {1}; ++{0}) {{", var,
          extent_expr(buffer_dim(loop->extent.source, loop->extent.dim), loop->extent.kind)));
      if (loop->guard) {
        lines.push_back(fmt::format(
            "if ({} < {}) {{",
            reconstruct_extent_index(loop->extent.source, loop->extent.dim, scope_.size()),
            buffer_dim(loop->extent.source, loop->extent.dim)));
      }
      auto body = render_block(loop->body.actions);
      scope_.pop_back();
      if (!body) return body;
      for (const std::string& line : *body) lines.push_back("  " + line);
      if (loop->guard) lines.push_back("}");
      lines.push_back("}");
      return lines;
    }
    if (const auto* init = std::get_if<A::Init>(&action.value)) {
      auto target = lower_read(init->write);
      if (!target) return std::unexpected(target.error());
      bool found = false;
      const std::string_view identity = identity_of(init->op, found);
      if (!found)
        return fail(fmt::format("op {} has no reduction identity", ir::common::op_name(init->op)));
      const std::string assign = fmt::format("{} = {};", *target, identity);
      if (init->zero_check.empty()) return Lines{assign};
      std::vector<std::string> conditions;
      for (std::size_t id : init->zero_check) {
        auto var = lower_iter(ir::kernel_program::Iter{ir::kernel_program::Iter::Loop{id}});
        if (!var) return std::unexpected(var.error());
        conditions.push_back(fmt::format("{} == 0", *var));
      }
      return Lines{fmt::format("if ({}) {{", join(conditions, " && ")), "  " + assign, "}"};
    }
    if (const auto* compute = std::get_if<A::Compute>(&action.value)) {
      auto target = lower_read(compute->write);
      if (!target) return std::unexpected(target.error());
      std::vector<std::string> operands;
      if (is_initialized(compute->write.buffer)) operands.push_back(*target);
      for (const auto& read : compute->reads) {
        auto text = lower_read(read);
        if (!text) return std::unexpected(text.error());
        operands.push_back(std::move(*text));
      }
      if (compute->guard_equal && operands.size() != 2)
        return fail("guarded compute needs two operands");
      const std::string equal =
          compute->guard_equal ? fmt::format("{} == {}", operands[0], operands[1]) : "";
      auto value = render_op(compute->op, operands);
      if (!value) return std::unexpected(value.error());
      Lines lines{fmt::format("{} = {};", *target, *value)};
      // x - m or v / s of a fresh running value: equal operands give 0 or 1,
      // also where they are -inf or 0, as in the C text.
      if (!equal.empty()) {
        lines.push_back(fmt::format("if ({}) {{", equal));
        lines.push_back(fmt::format("  {} = {};", *target, compute->op == Op::Div ? "1.0f" : "0.0f"));
        lines.push_back("}");
      }
      return lines;
    }
    if (const auto* snapshot = std::get_if<A::Snapshot>(&action.value)) {
      auto target = lower_read(snapshot->write);
      if (!target) return std::unexpected(target.error());
      auto value = lower_read(snapshot->read);
      if (!value) return std::unexpected(value.error());
      return Lines{fmt::format("{} = {};", *target, *value)};
    }
    const auto& scale = std::get<A::Scale>(action.value);
    auto target = lower_read(scale.write);
    if (!target) return std::unexpected(target.error());
    bool atomic = false;
    auto factor = lower_scale_expr(scale.factor, atomic);
    if (!factor) return std::unexpected(factor.error());
    // t * (old / new): the factor is computed first, as on the CPU, so that
    // t * old cannot overflow where the quotient is small.
    const std::string factor_text = atomic ? *factor : fmt::format("({})", *factor);
    const std::string assign = fmt::format("{0} = {0} * {1};", *target, factor_text);
    // The factor compares the running value before and after the step (old
    // - new, or old / new). Where the step left it unchanged the factor is 1
    // and the multiply is skipped, as in the C text; computed, it would be
    // e^(-inf - -inf) or 0 / 0 while the running value's prefix is still
    // -inf or 0, and NaN.
    auto changed = scale_changed_condition(scale.factor);
    if (!changed) return std::unexpected(changed.error());
    if (changed->empty()) return Lines{assign};
    return Lines{fmt::format("if ({}) {{", *changed), "  " + assign, "}"};
  }

  const pm::DeviceKernel& kernel_;
  SemanticDims dims_;
  // Execution coordinates, then the enclosing loops, outermost first.
  std::vector<std::pair<std::size_t, ScopeEntry>> scope_;
  std::vector<KernelRef> initialized_;
};

// --------------------------------------------------------- the whole module

class Builder {
 public:
  explicit Builder(const pm::ParallelModule& module) : module_(module) {}

  RenderResult<std::string> render() {
    std::vector<std::string> kernels;
    for (std::size_t k = 0; k < module_.kernels.size(); ++k) {
      auto text = render_kernel(k);
      if (!text) return text;
      kernels.push_back(std::move(*text));
    }
    auto exec = render_exec();
    if (!exec) return exec;

    std::string out = kPreamble;
    out += fmt::format("extern \"C\" size_t count(void) {{\n  return {};\n}}", module_.count);
    out += "\n\n";
    Lines ranks;
    for (std::size_t i = 0; i < module_.ranks.size(); ++i)
      ranks.push_back(fmt::format("ranks[{}] = {};", i, module_.ranks[i]));
    ranks.push_back("return;");
    out += fmt::format("extern \"C\" void ranks(size_t* ranks) {{\n{}\n}}", indent_lines(ranks));
    out += "\n\n";
    Lines shapes;
    for (std::size_t i = 0; i < module_.shapes.size(); ++i) {
      const auto& dims = module_.shapes[i].dims;
      for (std::size_t d = 0; d < dims.size(); ++d)
        shapes.push_back(fmt::format("shapes[{}][{}] = inputs[{}].shape[{}];", i, d,
                                     dims[d].input, dims[d].dim));
    }
    shapes.push_back("return;");
    out += fmt::format("extern \"C\" void shapes(const Tensor* inputs, size_t** shapes) {{\n{}\n}}",
                       indent_lines(shapes));
    out += "\n\n";
    for (const std::string& kernel : kernels) {
      out += kernel;
      out += "\n\n";
    }
    out += *exec;
    out += "\n";
    return out;
  }

  RenderResult<std::string> render_kernel(std::size_t k) const {
    auto dims = kernel_semantic_dims(k);
    if (!dims) return std::unexpected(dims.error());
    return KernelRenderer(module_.kernels[k], std::move(*dims)).render(k);
  }

  RenderResult<SemanticDims> kernel_semantic_dims(std::size_t k) const {
    const pm::Launch* launch = first_launch(k);
    if (launch == nullptr) return fail(fmt::format("kernel {} is never launched", k));
    SemanticDims dims;
    for (std::size_t j = 0; j < launch->reads.size(); ++j) {
      if (auto ok = extend_param_semantic_dims(dims, ep::readonly_ref(j), launch->reads[j]); !ok)
        return std::unexpected(ok.error());
    }
    for (std::size_t j = 0; j < launch->writes.size(); ++j) {
      if (auto ok = extend_param_semantic_dims(dims, ep::writeable_ref(j), launch->writes[j]); !ok)
        return std::unexpected(ok.error());
    }
    const pm::DeviceKernel& kernel = module_.kernels[k];
    for (std::size_t l = 0; l < kernel.locals.size(); ++l) {
      const ep::LocalBuffer& local = kernel.locals[l];
      for (std::size_t d = 0; d < local.shape.dims.size(); ++d)
        dims.push_back({d, ep::local_ref(l), local.shape.dims[d]});
      for (std::size_t d = 0; d < local.layout.size(); ++d)
        dims.push_back({d, ep::local_ref(l), ShapeDim{local.layout[d].source.value, local.layout[d].dim}});
    }
    return dims;
  }

  // Each launch's grid and block, every dimension resolved to an input
  // dimension and a kind.
  RenderResult<std::vector<KernelGeometry>> geometry() const {
    std::vector<KernelGeometry> out;
    for (const pm::HostStep& step : module_.host.steps) {
      const auto* launch = std::get_if<pm::Launch>(&step.value);
      if (launch == nullptr) continue;
      if (launch->kernel >= module_.kernels.size())
        return fail(fmt::format("unknown device kernel {}", launch->kernel));
      auto dims = kernel_semantic_dims(launch->kernel);
      if (!dims) return std::unexpected(dims.error());
      KernelGeometry g{launch->kernel, {}, {}};
      const pm::DeviceKernel& kernel = module_.kernels[launch->kernel];
      for (const auto& [from, to] : {std::pair{&kernel.execution.group, &g.grid},
                                     std::pair{&kernel.execution.lane, &g.block}}) {
        for (const ep::ExecutionDim& dim : *from) {
          auto resolved = resolve_extent(*dims, *launch, dim.extent);
          if (!resolved) return std::unexpected(resolved.error());
          to->push_back(std::move(*resolved));
        }
      }
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  const pm::Launch* first_launch(std::size_t k) const {
    for (const pm::HostStep& step : module_.host.steps) {
      const auto* launch = std::get_if<pm::Launch>(&step.value);
      if (launch != nullptr && launch->kernel == k) return launch;
    }
    return nullptr;
  }

  // The global buffer `ref` binds, or the message for one that is missing.
  RenderResult<const ep::Buffer*> global_buffer(const ExecRef& ref) const {
    struct Visitor {
      const ep::Buffers& buffers;
      const std::vector<ep::Buffer>* operator()(const ExecRef::Input& r) const {
        return r.index < buffers.inputs.size() ? &buffers.inputs : nullptr;
      }
      const std::vector<ep::Buffer>* operator()(const ExecRef::Intermediate& r) const {
        return r.index < buffers.intermediates.size() ? &buffers.intermediates : nullptr;
      }
      const std::vector<ep::Buffer>* operator()(const ExecRef::Output& r) const {
        return r.index < buffers.outputs.size() ? &buffers.outputs : nullptr;
      }
    };
    const auto* list = std::visit(Visitor{module_.buffers}, ref.value);
    if (list == nullptr) return fail("launch references nonexistent buffer");
    const std::size_t index = std::visit([](const auto& r) { return r.index; }, ref.value);
    return &(*list)[index];
  }

  RenderResult<void> extend_param_semantic_dims(SemanticDims& dims, const KernelRef& param,
                                                const ExecRef& ref) const {
    auto buffer = global_buffer(ref);
    if (!buffer) return std::unexpected(buffer.error());
    const auto& shape = (*buffer)->shape.dims;
    for (std::size_t d = 0; d < shape.size(); ++d) dims.push_back({d, param, shape[d]});
    return {};
  }

  static std::string buffer_read_expr(const ExecRef& ref) {
    struct Visitor {
      std::string operator()(const ExecRef::Input& r) const { return fmt::format("in{}", r.index); }
      std::string operator()(const ExecRef::Intermediate& r) const {
        return fmt::format("view_mut_as_view(&s{})", r.index);
      }
      std::string operator()(const ExecRef::Output& r) const {
        return fmt::format("view_mut_as_view(&out{})", r.index);
      }
    };
    return std::visit(Visitor{}, ref.value);
  }

  static RenderResult<std::string> buffer_write_expr(const ExecRef& ref) {
    struct Visitor {
      RenderResult<std::string> operator()(const ExecRef::Input&) const {
        return fail("launch writes to input buffer");
      }
      RenderResult<std::string> operator()(const ExecRef::Intermediate& r) const {
        return fmt::format("s{}", r.index);
      }
      RenderResult<std::string> operator()(const ExecRef::Output& r) const {
        return fmt::format("out{}", r.index);
      }
    };
    return std::visit(Visitor{}, ref.value);
  }

  static const SemanticDim* find_entry(const SemanticDims& dims, const Extent<KernelRef>& extent) {
    for (const SemanticDim& entry : dims) {
      if (entry.ref == extent.source && entry.position == extent.dim) return &entry;
    }
    return nullptr;
  }

  // The bound global buffer of a parameter extent, or the message of the
  // host extent rules for one that has none.
  RenderResult<ExecRef> bound_ref(const pm::Launch& launch, const KernelRef& ref) const {
    if (std::holds_alternative<ep::Local>(ref.value))
      return fail("execution extent cannot be sourced from a local buffer");
    const auto& param = std::get<ep::Param>(ref.value);
    if (param.arg == ep::Arg::Readonly) {
      if (param.ind >= launch.reads.size()) return fail("execution references missing read");
      return launch.reads[param.ind];
    }
    if (param.ind >= launch.writes.size()) return fail("execution references missing write");
    return launch.writes[param.ind];
  }

  RenderResult<std::string> host_execution_extent(const SemanticDims& dims,
                                                  const pm::Launch& launch,
                                                  const Extent<KernelRef>& extent) const {
    if (const SemanticDim* entry = find_entry(dims, extent)) {
      return extent_expr(
          fmt::format("inputs[{}].shape[{}]", entry->shape_dim.input, entry->shape_dim.dim),
          extent.kind);
    }
    auto bound = bound_ref(launch, extent.source);
    if (!bound) return std::unexpected(bound.error());
    std::string buffer;
    if (std::get<ep::Param>(extent.source.value).arg == ep::Arg::Readonly) {
      buffer = buffer_read_expr(*bound);
    } else {
      auto text = buffer_write_expr(*bound);
      if (!text) return text;
      buffer = std::move(*text);
    }
    return extent_expr(fmt::format("{}.shape[{}]", buffer, extent.dim), extent.kind);
  }

  // The same extent as a function of the inputs, for the checks the library
  // makes before running the program.
  RenderResult<GeometryDim> resolve_extent(const SemanticDims& dims, const pm::Launch& launch,
                                           const Extent<KernelRef>& extent) const {
    if (const SemanticDim* entry = find_entry(dims, extent))
      return GeometryDim{entry->shape_dim.input, entry->shape_dim.dim, extent.kind};
    auto bound = bound_ref(launch, extent.source);
    if (!bound) return std::unexpected(bound.error());
    auto buffer = global_buffer(*bound);
    if (!buffer) return std::unexpected(buffer.error());
    if (extent.dim >= (*buffer)->shape.dims.size())
      return fail("launch references nonexistent buffer");
    const ShapeDim& d = (*buffer)->shape.dims[extent.dim];
    return GeometryDim{d.input, d.dim, extent.kind};
  }

  RenderResult<Lines> render_launch(const pm::Launch& launch) const {
    const std::size_t k = launch.kernel;
    if (k >= module_.kernels.size()) return fail(fmt::format("unknown device kernel {}", k));
    const pm::DeviceKernel& kernel = module_.kernels[k];
    auto dims = kernel_semantic_dims(k);
    if (!dims) return std::unexpected(dims.error());
    const std::string reads = fmt::format("f{}_reads", k);
    const std::string writes = fmt::format("f{}_writes", k);
    const std::size_t r = launch.reads.size();
    const std::size_t w = launch.writes.size();
    Lines lines;
    lines.push_back(fmt::format("View* {} = NULL;", reads));
    lines.push_back(fmt::format("ViewMut* {} = NULL;", writes));
    if (r > 0) lines.push_back(fmt::format("View {}_host[{}];", reads, r));
    if (w > 0) lines.push_back(fmt::format("ViewMut {}_host[{}];", writes, w));
    for (std::size_t j = 0; j < r; ++j)
      lines.push_back(fmt::format("{}_host[{}] = {};", reads, j, buffer_read_expr(launch.reads[j])));
    for (std::size_t j = 0; j < w; ++j) {
      auto text = buffer_write_expr(launch.writes[j]);
      if (!text) return std::unexpected(text.error());
      lines.push_back(fmt::format("{}_host[{}] = {};", writes, j, *text));
    }
    if (r > 0) {
      lines.push_back(fmt::format("CUDA_CHECK(cudaMalloc((void**)&{}, {} * sizeof(View)));", reads, r));
      lines.push_back(fmt::format(
          "CUDA_CHECK(cudaMemcpy({0}, {0}_host, {1} * sizeof(View), cudaMemcpyHostToDevice));", reads, r));
    }
    if (w > 0) {
      lines.push_back(
          fmt::format("CUDA_CHECK(cudaMalloc((void**)&{}, {} * sizeof(ViewMut)));", writes, w));
      lines.push_back(fmt::format(
          "CUDA_CHECK(cudaMemcpy({0}, {0}_host, {1} * sizeof(ViewMut), cudaMemcpyHostToDevice));",
          writes, w));
    }
    LaunchDims grid;
    LaunchDims block;
    for (const auto& [from, to] :
         {std::pair{&kernel.execution.group, &grid}, std::pair{&kernel.execution.lane, &block}}) {
      for (const ep::ExecutionDim& dim : *from) {
        auto text = host_execution_extent(*dims, launch, dim.extent);
        if (!text) return std::unexpected(text.error());
        to->dims.push_back(std::move(*text));
      }
    }
    lines.push_back(fmt::format("dim3 f{}_grid{};", k, grid.dim3()));
    lines.push_back(fmt::format("dim3 f{}_block{};", k, block.dim3()));
    if (!block.dims.empty())
      lines.push_back(fmt::format("if ({} > {}) abort();", join(block.dims, " * "), 1024));
    lines.push_back(fmt::format("f{0}<<<f{0}_grid, f{0}_block>>>({1}, {2});", k, reads, writes));
    lines.push_back("CUDA_CHECK(cudaGetLastError());");
    lines.push_back("CUDA_CHECK(cudaDeviceSynchronize());");
    if (r > 0) lines.push_back(fmt::format("CUDA_CHECK(cudaFree({}));", reads));
    if (w > 0) lines.push_back(fmt::format("CUDA_CHECK(cudaFree({}));", writes));
    return lines;
  }

  Lines render_alloc(std::size_t n) const {
    const ep::Buffer& buffer = module_.buffers.intermediates[n];
    const std::string name = fmt::format("s{}", n);
    std::vector<std::string> layout;
    for (const Extent<ep::Input>& extent : buffer.layout)
      layout.push_back(extent_expr(
          fmt::format("inputs[{}].shape[{}]", extent.source.value, extent.dim), extent.kind));
    std::vector<std::string> shape;
    for (const ShapeDim& d : buffer.shape.dims)
      shape.push_back(fmt::format("inputs[{}].shape[{}]", d.input, d.dim));
    Lines lines{
        render_array_decl(name + "_layout", layout),
        render_array_decl(name + "_shape", shape),
        fmt::format("ViewMut {} = alloc_view_mut({}, {}, {});", name, layout.size(),
                    layout.empty() ? std::string("NULL") : name + "_layout",
                    shape.empty() ? std::string("NULL") : name + "_shape"),
    };
    // alloc_view_mut copies as many shape entries to the device as there are
    // layout extents. A fused producer's tile is laid out over fewer
    // dimensions than its shape has, and kernels read the loop extents of
    // the dimensions left out from the shape, so its device copy is
    // replaced by one of the whole shape.
    if (shape.size() > layout.size()) {
      lines.push_back(fmt::format("CUDA_CHECK(cudaFree((void*){}.shape));", name));
      lines.push_back(
          fmt::format("{0}.shape = copy_size_array({1}, {0}_shape);", name, shape.size()));
    }
    return lines;
  }

  RenderResult<std::string> render_exec() const {
    Lines lines;
    for (std::size_t i = 0; i < module_.buffers.inputs.size(); ++i)
      lines.push_back(fmt::format("View in{} = as_device_view(&inputs[{}]);", i, i));
    for (std::size_t i = 0; i < module_.buffers.outputs.size(); ++i)
      lines.push_back(fmt::format("ViewMut out{} = as_device_view_mut(&outputs[{}]);", i, i));
    for (const pm::HostStep& step : module_.host.steps) {
      if (const auto* alloc = std::get_if<pm::HostStep::Alloc>(&step.value)) {
        const Lines part = render_alloc(alloc->intermediate);
        lines.insert(lines.end(), part.begin(), part.end());
      } else if (const auto* free = std::get_if<pm::HostStep::Free>(&step.value)) {
        lines.push_back(fmt::format("free_view_mut(s{});", free->intermediate));
      } else {
        auto part = render_launch(std::get<pm::Launch>(step.value));
        if (!part) return std::unexpected(part.error());
        lines.insert(lines.end(), part->begin(), part->end());
      }
    }
    lines.push_back("CUDA_CHECK(cudaDeviceSynchronize());");
    for (std::size_t i = 0; i < module_.buffers.outputs.size(); ++i)
      lines.push_back(fmt::format("free_view_mut_meta(out{});", i));
    for (std::size_t i = 0; i < module_.buffers.inputs.size(); ++i)
      lines.push_back(fmt::format("free_view_meta(in{});", i));
    lines.push_back("return;");
    return fmt::format("extern \"C\" void exec(const Tensor* inputs, TensorMut* outputs) {{\n{}\n}}",
                       indent_lines(lines));
  }

  const pm::ParallelModule& module_;
};

}  // namespace

std::string LaunchDims::dim3() const {
  std::vector<std::string> xyz;
  for (std::size_t i = 0; i < 3; ++i) xyz.push_back(i < dims.size() ? dims[i] : "1");
  return fmt::format("({})", join(xyz, ", "));
}

std::string indent_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& element : lines) {
    std::size_t at = 0;
    while (true) {
      const std::size_t end = element.find('\n', at);
      out.push_back("  " + element.substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return join(out, "\n");
}

std::string render_array_decl(std::string_view name, const std::vector<std::string>& elements) {
  if (elements.empty()) return fmt::format("const size_t* {} = NULL;", name);
  return fmt::format("const size_t {}[] = {{ {} }};", name, join(elements, ", "));
}

std::string extent_expr(std::string text, const ExtentKind& kind) {
  struct Visitor {
    std::string& text;
    std::string operator()(const Semantic&) const { return std::move(text); }
    std::string operator()(const Split& s) const { return fmt::format("{}", s.factor); }
    std::string operator()(const Base& b) const {
      const std::size_t p = product(b.factors);
      if (p == 1) return std::move(text);
      return fmt::format("(({0} + {1} - 1) / {1})", text, p);
    }
  };
  return std::visit(Visitor{text}, kind);
}

RenderResult<std::string> render_op(Op op, const std::vector<std::string>& operands) {
  if (operands.size() == 1) {
    const std::string& x = operands[0];
    switch (op) {
      case Op::Div: return fmt::format("1.0f / {}", x);
      case Op::Sub: return fmt::format("0.0f - {}", x);
      case Op::Max: return fmt::format("fmaxf(0.0f, {})", x);
      case Op::Min: return fmt::format("fminf(0.0f, {})", x);
      case Op::Pow: return fmt::format("powf(2.71828175f, {})", x);
      case Op::Log: return fmt::format("logf({})", x);
      // One operand is compared with zero, operand first, as on the CPU.
      case Op::Gt: return fmt::format("{} > 0.0f", x);
      case Op::Ge: return fmt::format("{} >= 0.0f", x);
      case Op::Lt: return fmt::format("{} < 0.0f", x);
      case Op::Le: return fmt::format("{} <= 0.0f", x);
      case Op::Eq: return fmt::format("{} == 0.0f", x);
      case Op::Ne: return fmt::format("{} != 0.0f", x);
      case Op::Not: return fmt::format("!{}", x);
      case Op::Add:
      case Op::Mul:
      case Op::And:
      case Op::Or:
      case Op::Xor: return x;
    }
  }
  switch (op) {
    case Op::Add: return join_op(operands, "+");
    case Op::Mul: return join_op(operands, "*");
    case Op::Div: return join_op(operands, "/");
    case Op::Sub: return join_op(operands, "-");
    case Op::Gt: return join_op(operands, ">");
    case Op::Ge: return join_op(operands, ">=");
    case Op::Lt: return join_op(operands, "<");
    case Op::Le: return join_op(operands, "<=");
    case Op::Eq: return join_op(operands, "==");
    case Op::Ne: return join_op(operands, "!=");
    case Op::And: return join_op(operands, "&&");
    case Op::Or: return join_op(operands, "||");
    case Op::Xor: return render_xor(operands);
    case Op::Max: return render_call_fold("fmaxf", operands);
    case Op::Min: return render_call_fold("fminf", operands);
    case Op::Pow: return render_call_fold("powf", operands);
    case Op::Log: return fail("log expects one argument");
    case Op::Not: return fail("not expects one argument");
  }
  return fail("unknown operator");
}

RenderResult<std::string> render(const pm::ParallelModule& module) {
  return Builder(module).render();
}

RenderResult<std::vector<KernelGeometry>> launch_geometry(const pm::ParallelModule& module) {
  return Builder(module).geometry();
}

std::size_t apply_kind(std::size_t full, const ExtentKind& kind) {
  struct Visitor {
    std::size_t full;
    std::size_t operator()(const Semantic&) const { return full; }
    std::size_t operator()(const Split& s) const { return s.factor; }
    std::size_t operator()(const Base& b) const {
      const std::size_t p = product(b.factors);
      if (p <= 1) return full;
      return full / p + (full % p != 0 ? 1 : 0);
    }
  };
  return std::visit(Visitor{full}, kind);
}

std::optional<std::string> check_launch(std::size_t kernel, const std::vector<std::size_t>& grid,
                                        const std::vector<std::size_t>& block) {
  static constexpr const char* kAxis[] = {"x", "y", "z"};
  for (const auto* dims : {&grid, &block}) {
    for (std::size_t v : *dims) {
      if (v == 0) return std::string(kEmptyTensors);
    }
  }
  std::size_t threads = 1;
  for (std::size_t v : block) threads = v > 1024 ? 1025 : std::min<std::size_t>(threads * v, 1025);
  if (threads > 1024) {
    // The exact count, saturated rather than wrapped, for the message.
    std::size_t exact = 1;
    for (std::size_t v : block) {
      exact = v != 0 && exact > std::numeric_limits<std::size_t>::max() / v
                  ? std::numeric_limits<std::size_t>::max()
                  : exact * v;
    }
    return fmt::format(
        "kernel {} needs {} threads per block (at most 1024): split the axis, for example `i:256`",
        kernel, exact);
  }
  if (block.size() > 2 && block[2] > 64) {
    return fmt::format(
        "kernel {} needs {} threads in block dimension z (at most 64): split the axis, for "
        "example `i:64`",
        kernel, block[2]);
  }
  for (std::size_t j = 0; j < grid.size() && j < 3; ++j) {
    const std::size_t limit = j == 0 ? std::size_t{2147483647} : std::size_t{65535};
    if (grid[j] > limit) {
      return fmt::format("kernel {} needs {} blocks in grid dimension {} (at most {})", kernel,
                         grid[j], kAxis[j], limit);
    }
  }
  return std::nullopt;
}

}  // namespace compiler::backends::cuda
