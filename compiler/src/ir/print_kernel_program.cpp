/*
 * Renders a KernelProgram as indented text. Buffers come first, one line each, with kind, storage,
 * shape and layout. Each kernel follows as a header line with its read and written buffers and
 * graph sources, then its body, printed by the header's generic `print_block` at indent 2. An
 * outputs line closes the text. `buffer_name` is passed to the generic printers as the naming
 * callback, so every buffer anywhere in the text appears as `b<value>`. Nodes show as
 * `k<node>.<output>` and graph inputs as `in <index>`.
 */
#include "ir/print_kernel_program.h"
#include "visit.h"

#include <string_view>
#include <vector>

namespace compiler::ir::kernel_program {

namespace {

// The naming callback handed to `print_extent` and `print_block`, so that shapes, layouts and body
// accesses all use the same `b<value>` form.
std::string buffer_name(BufferId id) {
  return fmt::format("b{}", id.value);
}

// Lowers only the ASCII letters A–Z and copies every other byte unchanged. It is used to print the
// debug names of a buffer's kind and storage.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string print_source(const graph::Source& source) {
  return std::visit(
      overloaded{
          [](const graph::InputSource& input) { return fmt::format("in {}", input.index); },
          [](const graph::NodeSource& node) {
            // Matches the `kernel <k>` numbering below, so node 0 output 0 prints as `k0.0`.
            return fmt::format("k{}.{}", node.node, node.output);
          },
      },
      source);
}

// An empty list prints as `[]`. Entries are separated by ", ".
std::string print_sources(const std::vector<graph::Source>& sources) {
  std::string text;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) text += ", ";
    text += print_source(sources[i]);
  }
  return "[" + text + "]";
}

std::string print_ids(const std::vector<BufferId>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += buffer_name(ids[i]);
  }
  return "[" + text + "]";
}

// "(l1 l2; 4)": the loops a reconstructed index combines and their factors.
std::string print_reconstructed(const Iter::Reconstructed& rec) {
  std::string text = "(";
  for (std::size_t i = 0; i < rec.loops.size(); ++i) {
    if (i > 0) text += " ";
    text += fmt::format("l{}", rec.loops[i]);
  }
  // The factors and their semicolon are left out when there are none. Loops {1, 2} with factors
  // {4, 2} give `(l1 l2; 4, 2)`, and with no factors `(l1 l2)`.
  if (!rec.factors.empty()) text += fmt::format("; {}", fmt::join(rec.factors, ", "));
  return text + ")";
}

}  // namespace

// Not a template, since Iter does not depend on the buffer type. `print_access` in the header
// calls it for each index.
std::string print_iter(const Iter& iter) {
  return std::visit(overloaded{
                        [](const Iter::Loop& loop) { return fmt::format("l{}", loop.id); },
                        [](const Iter::Reconstructed& rec) { return print_reconstructed(rec); },
                    },
                    iter.value);
}

std::string print_kernel_program(const KernelProgram& program) {
  std::string out;
  // The buffer line shows the buffer's position `b`. Its shape entries name another buffer's
  // dimension, so {buffer 0, dim 1} prints as `b0.1`.
  for (std::size_t b = 0; b < program.buffers.size(); ++b) {
    const Buffer& buffer = program.buffers[b];
    std::string shape;
    for (std::size_t i = 0; i < buffer.shape.size(); ++i) {
      if (i > 0) shape += ", ";
      shape += fmt::format("{}.{}", buffer_name(buffer.shape[i].buffer), buffer.shape[i].dim);
    }
    std::string layout;
    for (std::size_t i = 0; i < buffer.layout.dims.size(); ++i) {
      if (i > 0) layout += ", ";
      layout += print_extent(buffer.layout.dims[i], buffer_name);
    }
    out += fmt::format("buffer {} {} {} shape [{}] layout [{}]\n", b,
                       lower_case(debug_string(buffer.kind)),
                       lower_case(debug_string(buffer.storage)), shape, layout);
  }
  const auto& nodes = program.graph.nodes;
  // The kernel number is the node's position in the graph, which is the number that `k<node>`
  // sources refer to.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Kernel& kernel = nodes[k].value;
    out += fmt::format("kernel {} reads {} writes {} sources {}\n", k, print_ids(kernel.reads),
                       print_ids(kernel.writes), print_sources(nodes[k].inputs));
    // Body actions start two spaces in, and each nested loop adds two more.
    print_block(out, kernel.body, 2, buffer_name);
  }
  // Buffer ids and graph sources are printed side by side, in the program's order.
  out += fmt::format("outputs {} sources {}\n", print_ids(program.outputs),
                     print_sources(program.graph.outputs));
  return out;
}

}  // namespace compiler::ir::kernel_program
