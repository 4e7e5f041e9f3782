/*
 * Produces the whole CUDA source for a parallel module: a fixed preamble of view types and host
 * helpers, the count, ranks and shapes entry points, one `__global__` function per kernel, and an
 * exec function. exec wraps each input and output as a device view, then walks the host steps in
 * order, allocating intermediates, launching kernels and freeing intermediates. Grid and block
 * sizes are computed from input extents, each launch taking its geometry from launch_geometry_of
 * in the same order. An inconsistent module goes to render_defect, which prints a message and
 * aborts the process.
 */
#include "backends/cuda/render.h"
#include "outcome.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "backends/cuda/kernel.h"
#include "lower/kernel_body.h"
#include "visit.h"

namespace compiler::backends::cuda {

namespace {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;
using ep::ExecRef;
using ir::common::Base;
using ir::common::ExtentKind;
using ir::common::Semantic;
using ir::common::Split;
using Lines = std::vector<std::string>;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so an empty list gives an empty string.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Emitted verbatim at the top of the source. CUDA_CHECK aborts on any CUDA error,
// intermediate_bytes aborts when the byte count would overflow size_t, and views made from tensors
// share one device array as shape and layout, which the free helpers detect by pointer equality
// before freeing layout.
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

// ------------------------------------------------------------ host side

std::string input_dim_text(std::size_t input, std::size_t dim) {
  // Refers to the `inputs` parameter of the generated exec and shapes functions, read on the host.
  return fmt::format("inputs[{}].shape[{}]", input, dim);
}

std::string buffer_read_expr(const ExecRef& ref) {
  struct Visitor {
    // Inputs are already Views; intermediates and outputs are ViewMut and are converted for
    // reading.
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

std::string buffer_write_expr(const ExecRef& ref) {
  struct Visitor {
    std::string operator()(const ExecRef::Input&) const {
      // Writing an input is a module defect and aborts.
      render_defect("launch writes to input buffer");
    }
    std::string operator()(const ExecRef::Intermediate& r) const {
      return fmt::format("s{}", r.index);
    }
    std::string operator()(const ExecRef::Output& r) const { return fmt::format("out{}", r.index); }
  };
  return std::visit(Visitor{}, ref.value);
}

// The views a launch passes, gathered on the host and copied to the device
// as f{k}_reads and f{k}_writes (NULL when there are none).
Lines launch_arguments(const pm::Launch& launch) {
  const std::size_t k = launch.kernel;
  const std::string reads = fmt::format("f{}_reads", k);
  const std::string writes = fmt::format("f{}_writes", k);
  const std::size_t r = launch.reads.size();
  const std::size_t w = launch.writes.size();
  Lines lines;
  // Start as NULL so the kernel receives null pointers when a class has no views.
  lines.push_back(fmt::format("View* {} = NULL;", reads));
  lines.push_back(fmt::format("ViewMut* {} = NULL;", writes));
  // Host arrays are declared only when non-empty, since C has no zero-length arrays.
  if (r > 0) lines.push_back(fmt::format("View {}_host[{}];", reads, r));
  if (w > 0) lines.push_back(fmt::format("ViewMut {}_host[{}];", writes, w));
  for (std::size_t j = 0; j < r; ++j)
    lines.push_back(fmt::format("{}_host[{}] = {};", reads, j, buffer_read_expr(launch.reads[j])));
  for (std::size_t j = 0; j < w; ++j)
    lines.push_back(
        fmt::format("{}_host[{}] = {};", writes, j, buffer_write_expr(launch.writes[j])));
  for (const auto& [name, type, n] :
       {std::tuple{reads, "View", r}, std::tuple{writes, "ViewMut", w}}) {
    // Each non-empty host array is copied to a device array, e.g. f2_reads; empty classes keep
    // their NULL pointers.
    if (n == 0) continue;
    lines.push_back(
        fmt::format("CUDA_CHECK(cudaMalloc((void**)&{}, {} * sizeof({})));", name, n, type));
    lines.push_back(fmt::format(
        "CUDA_CHECK(cudaMemcpy({0}, {0}_host, {1} * sizeof({2}), cudaMemcpyHostToDevice));", name,
        n, type));
  }
  return lines;
}

// The launch of kernel k with the grid and block of `geometry`, checked,
// waited for, and its argument arrays released.
Lines render_launch(const pm::Launch& launch, const KernelGeometry& geometry) {
  const std::size_t k = launch.kernel;
  Lines lines = launch_arguments(launch);
  LaunchDims grid;
  LaunchDims block;
  for (const auto& [from, to] :
       {std::pair{&geometry.grid, &grid}, std::pair{&geometry.block, &block}}) {
    for (const GeometryDim& dim : *from)
      to->dims.push_back(extent_expr(input_dim_text(dim.input, dim.dim), dim.kind));
  }
  lines.push_back(fmt::format("dim3 f{}_grid{};", k, grid.dim3()));
  lines.push_back(fmt::format("dim3 f{}_block{};", k, block.dim3()));
  if (!block.dims.empty())
    lines.push_back(fmt::format("if ({} > {}) abort();", join(block.dims, " * "), 1024));
  lines.push_back(fmt::format("f{0}<<<f{0}_grid, f{0}_block>>>(f{0}_reads, f{0}_writes);", k));
  // Reports errors in the launch itself, such as a rejected configuration, before waiting.
  lines.push_back("CUDA_CHECK(cudaGetLastError());");
  // Waits for the kernel to finish, so errors during execution surface here and the argument
  // arrays are no longer in use when they are freed.
  lines.push_back("CUDA_CHECK(cudaDeviceSynchronize());");
  // Frees only the arrays that launch_arguments allocated, matching its skip of empty classes.
  if (!launch.reads.empty()) lines.push_back(fmt::format("CUDA_CHECK(cudaFree(f{}_reads));", k));
  if (!launch.writes.empty()) lines.push_back(fmt::format("CUDA_CHECK(cudaFree(f{}_writes));", k));
  return lines;
}

Lines render_alloc(const ep::Buffer& buffer, std::size_t n) {
  const std::string name = fmt::format("s{}", n);
  std::vector<std::string> layout;
  for (const ep::Extent<ep::Input>& extent : buffer.layout)
    layout.push_back(extent_expr(input_dim_text(extent.source.value, extent.dim), extent.kind));
  std::vector<std::string> shape;
  for (const ep::ShapeDim& d : buffer.shape.dims) shape.push_back(input_dim_text(d.input, d.dim));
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

// The host steps in order: allocations, launches (the n-th with the n-th
// geometry) and releases of intermediates.
Lines render_steps(const pm::ParallelModule& module, const std::vector<KernelGeometry>& geometry) {
  Lines lines;
  // Counts launches so the n-th launch step gets the n-th geometry; launch_geometry_of walks the
  // same steps in the same order and yields one entry per launch.
  std::size_t launches = 0;
  for (const pm::HostStep& step : module.host.steps) {
    const Lines part = std::visit(
        overloaded{
            [&](const pm::HostStep::Alloc& alloc) {
              // The intermediate number doubles as the variable suffix, s{n}, that later launches
              // and frees refer to.
              return render_alloc(module.buffers.intermediates[alloc.intermediate],
                                  alloc.intermediate);
            },
            [](const pm::HostStep::Free& free) {
              return Lines{fmt::format("free_view_mut(s{});", free.intermediate)};
            },
            [&](const pm::Launch& launch) { return render_launch(launch, geometry[launches++]); },
        },
        step.value);
    lines.insert(lines.end(), part.begin(), part.end());
  }
  return lines;
}

std::string render_exec(const pm::ParallelModule& module) {
  // Computed once for the whole module and consumed in order by render_steps.
  const std::vector<KernelGeometry> geometry = launch_geometry_of(module);
  Lines lines;
  for (std::size_t i = 0; i < module.buffers.inputs.size(); ++i)
    lines.push_back(fmt::format("View in{} = as_device_view(&inputs[{}]);", i, i));
  for (std::size_t i = 0; i < module.buffers.outputs.size(); ++i)
    lines.push_back(fmt::format("ViewMut out{} = as_device_view_mut(&outputs[{}]);", i, i));
  const Lines steps = render_steps(module, geometry);
  lines.insert(lines.end(), steps.begin(), steps.end());
  // A final wait so every launch has finished before exec returns to the caller.
  lines.push_back("CUDA_CHECK(cudaDeviceSynchronize());");
  // Inputs and outputs release only the device shape arrays copied in by as_device_view; their
  // data belongs to the caller's tensors.
  for (std::size_t i = 0; i < module.buffers.outputs.size(); ++i)
    lines.push_back(fmt::format("free_view_mut_meta(out{});", i));
  for (std::size_t i = 0; i < module.buffers.inputs.size(); ++i)
    lines.push_back(fmt::format("free_view_meta(in{});", i));
  lines.push_back("return;");
  return fmt::format("extern \"C\" void exec(const Tensor* inputs, TensorMut* outputs) {{\n{}\n}}",
                     indent_lines(lines));
}

// count, ranks and shapes, each followed by an empty line.
std::string render_entry_points(const pm::ParallelModule& module) {
  std::string out =
      fmt::format("extern \"C\" size_t count(void) {{\n  return {};\n}}\n\n", module.count);
  Lines ranks;
  for (std::size_t i = 0; i < module.ranks.size(); ++i)
    ranks.push_back(fmt::format("ranks[{}] = {};", i, module.ranks[i]));
  ranks.push_back("return;");
  out += fmt::format("extern \"C\" void ranks(size_t* ranks) {{\n{}\n}}\n\n", indent_lines(ranks));
  Lines shapes;
  for (std::size_t i = 0; i < module.shapes.size(); ++i) {
    const auto& dims = module.shapes[i].dims;
    for (std::size_t d = 0; d < dims.size(); ++d)
      shapes.push_back(
          fmt::format("shapes[{}][{}] = {};", i, d, input_dim_text(dims[d].input, dims[d].dim)));
  }
  shapes.push_back("return;");
  out +=
      fmt::format("extern \"C\" void shapes(const Tensor* inputs, size_t** shapes) {{\n{}\n}}\n\n",
                  indent_lines(shapes));
  return out;
}

// ---------------------------------------------------------- device side

const pm::Launch& first_launch(const pm::ParallelModule& module, std::size_t k) {
  for (const pm::HostStep& step : module.host.steps) {
    const auto* launch = std::get_if<pm::Launch>(&step.value);
    // Same lookup as in launch.cpp: the first Launch step for kernel k, or an abort if it is never
    // launched.
    if (launch != nullptr && launch->kernel == k) return *launch;
  }
  render_defect(fmt::format("device kernel {} is never launched", k));
}

// Kernel k, lowered with one thread per execution coordinate.
std::string render_device_kernel(const pm::ParallelModule& module, std::size_t k) {
  // Lowers with one thread per execution coordinate and the buffer bindings of the first launch; a
  // lowering error is turned into an abort.
  auto body = lower::kernel_body::lower_kernel_body(module.kernels[k], module.buffers,
                                                    first_launch(module, k),
                                                    lower::kernel_body::Execution::Threads);
  if (!body) render_defect(body.error().message);
  return render_kernel(k, *body);
}

}  // namespace

std::string LaunchDims::dim3() const {
  std::vector<std::string> xyz;
  // Pads to three axes with 1 and ignores entries beyond the third, so dims {"a"} gives (a, 1, 1).
  for (std::size_t i = 0; i < 3; ++i) xyz.push_back(i < dims.size() ? dims[i] : "1");
  return fmt::format("({})", join(xyz, ", "));
}

std::string indent_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& element : lines) {
    std::size_t at = 0;
    while (true) {
      const std::size_t end = element.find('\n', at);
      // Each line of a multi-line element gets its own two-space prefix, so nested rendered text
      // keeps its relative indentation; substr with npos takes the rest of the string.
      out.push_back("  " + element.substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return join(out, "\n");
}

std::string render_array_decl(std::string_view name, const std::vector<std::string>& elements) {
  // An empty list becomes a NULL pointer, since C does not accept an empty array initialiser.
  if (elements.empty()) return fmt::format("const size_t* {} = NULL;", name);
  return fmt::format("const size_t {}[] = {{ {} }};", name, join(elements, ", "));
}

std::string extent_expr(std::string text, const ExtentKind& kind) {
  struct Visitor {
    std::string& text;
    std::string operator()(const Semantic&) const { return std::move(text); }
    std::string operator()(const Split& s) const { return fmt::format("{}", s.factor); }
    std::string operator()(const Base& b) const {
      std::size_t p = 1;
      for (std::size_t f : b.factors) p *= f;
      if (p == 1) return std::move(text);
      // Ceiling division spelled for the host, e.g. text n with factors {2, 4} gives ((n + 8 - 1)
      // / 8); a product of 1 returns the text unchanged.
      return fmt::format("(({0} + {1} - 1) / {1})", text, p);
    }
  };
  return std::visit(Visitor{text}, kind);
}

Outcome<std::string, RenderError> render(const pm::ParallelModule& module) {
  // The preamble comes first so its types and helpers are declared before use, and kernels come
  // before exec, which launches them by name.
  std::string out(kPreamble);
  out += render_entry_points(module);
  for (std::size_t k = 0; k < module.kernels.size(); ++k) {
    out += render_device_kernel(module, k);
    out += "\n\n";
  }
  out += render_exec(module);
  out += "\n";
  return out;
}

Outcome<std::vector<KernelGeometry>, RenderError> launch_geometry(
    const pm::ParallelModule& module) {
  // A successful geometry is wrapped into the Outcome; defects found while deriving it abort
  // instead of returning an error.
  return launch_geometry_of(module);
}

void render_defect(std::string_view message) {
  // The %.*s form prints the view without needing a terminating null.
  std::fprintf(stderr, "quarn: internal error in the CUDA renderer: %.*s\n",
               static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace compiler::backends::cuda
