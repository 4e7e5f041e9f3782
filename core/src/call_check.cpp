/*
 * Checks a call against a compiled program before its entry points run. check_inputs compares the
 * caller's input tensors with a CallContract's per-input ranks and dimension equalities.
 * check_outputs asks the program itself, through its count, ranks and shapes entry points, what it
 * will write for the already checked inputs, and compares that with the caller's output tensors.
 * ShapeBuffer supplies the scratch space that shapes() fills, so the common small case allocates
 * nothing.
 */
#include "call_check.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace q_core::call_check {

namespace {

// Whether a tensor of these extents holds at least one element.
bool has_elements(const std::size_t* shape, std::size_t rank) {
  // A rank-0 tensor has no extents and holds one element; any zero extent means it holds none, and
  // then a null data pointer is allowed.
  for (std::size_t d = 0; d < rank; ++d) {
    if (shape[d] == 0) return false;
  }
  return true;
}

std::span<const std::size_t> extents(const std::size_t* shape, std::size_t rank) {
  // A rank-0 tensor may have a null shape, so no span is formed from it; its empty span compares
  // equal to any other rank-0 result.
  if (rank == 0) return {};
  return {shape, rank};
}

// Room for the extents the program writes: on the stack for the usual few
// outputs of low rank, on the heap beyond that. The stack arrays are left
// uninitialised: shapes() writes every entry that is read, and zeroing them
// on every call cost more than the rest of the check.
class ShapeBuffer {
 public:
  // Both arrays move to the heap together when either limit is passed, so pointers and extents
  // never mix stack and heap storage.
  ShapeBuffer(std::size_t outputs, std::size_t total) {
    if (outputs > kPointers || total > kExtents) {
      heap_pointers_.resize(outputs);
      heap_extents_.resize(total);
      pointers_ = heap_pointers_.data();
      extents_ = heap_extents_.data();
    }
  }
  std::size_t** pointers() { return pointers_; }
  std::size_t* extents() { return extents_; }

 private:
  static constexpr std::size_t kPointers = 16;
  static constexpr std::size_t kExtents = 64;
  std::array<std::size_t*, kPointers> stack_pointers_;
  std::array<std::size_t, kExtents> stack_extents_;
  std::vector<std::size_t*> heap_pointers_;
  std::vector<std::size_t> heap_extents_;
  // These point into this object's own arrays, so a ShapeBuffer must stay where it was built; a
  // copy would still point at the original's storage.
  std::size_t** pointers_ = stack_pointers_.data();
  std::size_t* extents_ = stack_extents_.data();
};

}  // namespace

std::expected<void, std::string> check_inputs(const CallContract& contract,
                                              const backends::Tensor* inputs,
                                              std::size_t input_count, bool check_data) {
  const std::size_t count = contract.input_ranks.size();
  if (input_count < count) {
    return std::unexpected(
        fmt::format("expected {} input{}, got {}", count, count == 1 ? "" : "s", input_count));
  }
  // All ranks and shape pointers are checked before any equality below, because the equalities
  // index shape arrays by dimension.
  for (std::size_t k = 0; k < count; ++k) {
    const backends::Tensor& input = inputs[k];
    const auto& rank = contract.input_ranks[k];
    // An input whose contract rank is empty has no rank requirement.
    if (rank && input.rank != *rank) {
      return std::unexpected(
          fmt::format("input {} has rank {}, expected {}", k, input.rank, *rank));
    }
    if (input.rank != 0 && input.shape == nullptr) {
      return std::unexpected(fmt::format("input {} has null shape", k));
    }
    if (check_data && input.data == nullptr && has_elements(input.shape, input.rank)) {
      return std::unexpected(fmt::format("input {} has null data", k));
    }
  }
  for (const auto& equality : contract.equalities) {
    const std::size_t extent = inputs[equality.dim.input].shape[equality.dim.dim];
    const std::size_t defining = inputs[equality.defining.input].shape[equality.defining.dim];
    if (extent == defining) continue;
    return std::unexpected(fmt::format(
        "input {} dimension {} is {} but must equal input {} dimension {} ({})", equality.dim.input,
        equality.dim.dim, extent, equality.defining.input, equality.defining.dim, defining));
  }
  return {};
}

std::expected<void, std::string> check_outputs(const backends::Program& program,
                                               const backends::Tensor* inputs,
                                               const backends::TensorMut* outputs) {
  const std::size_t count = program.count()();
  // With no outputs there is nothing to compare, and neither ranks() nor shapes() is called.
  if (count == 0) return {};
  std::array<std::size_t, 16> stack_ranks;
  std::vector<std::size_t> heap_ranks;
  std::size_t* ranks = stack_ranks.data();
  // Up to 16 output ranks fit on the stack; more go to the heap.
  if (count > stack_ranks.size()) {
    heap_ranks.resize(count);
    ranks = heap_ranks.data();
  }
  program.ranks()(ranks);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += ranks[i];
  ShapeBuffer expected(count, total);
  // Each output's extents get consecutive slots; e.g. ranks 2, 0 and 3 give offsets 0, 2 and 2 in
  // a total of 5, and the rank-0 pointer aims at a slot that is never written.
  for (std::size_t i = 0, next = 0; i < count; ++i) {
    expected.pointers()[i] = expected.extents() + next;
    next += ranks[i];
  }
  program.shapes()(inputs, expected.pointers());

  for (std::size_t i = 0; i < count; ++i) {
    const backends::TensorMut& output = outputs[i];
    if (output.rank != 0 && output.shape == nullptr) {
      return std::unexpected(fmt::format("output {} has null shape", i));
    }
    const auto got = extents(output.shape, output.rank);
    const auto want = extents(expected.pointers()[i], ranks[i]);
    // ranges::equal also compares lengths, so a wrong rank shows up as a shape mismatch.
    if (!std::ranges::equal(got, want)) {
      return std::unexpected(fmt::format("output {} has shape [{}], expected [{}]", i,
                                         fmt::join(got, ", "), fmt::join(want, ", ")));
    }
    // Rank and extents already match here, so the emptiness test agrees with the program's own
    // extents.
    if (output.data == nullptr && has_elements(output.shape, output.rank)) {
      return std::unexpected(fmt::format("output {} has null data", i));
    }
  }
  return {};
}

}  // namespace q_core::call_check
