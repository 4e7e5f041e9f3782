/*
 * Compiles each candidate composition for the CPU and times it on the given inputs, returning one
 * Timing per text in the same order. time_candidates parses and compiles each text and hands the
 * program to time_program, which wraps the input arrays as borrowed tensors, asks the program for
 * its output ranks and shapes, allocates output buffers, and runs once untimed before a timed
 * loop. The fastest median seen so far is carried from candidate to candidate, so a slow later
 * candidate is cut short. Any failing library call ends that candidate with q_error()'s message
 * and no time.
 */
#include "quarn/measure.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace quarn_tool::measure {

namespace {

using Clock = std::chrono::steady_clock;

// Deleters that let unique_ptr release library handles through their own free functions.
struct ComponentFree {
  void operator()(QComponent* c) const { q_component_free(c); }
};
struct ProgramFree {
  void operator()(QProgram* p) const { q_program_free(p); }
};

// Times one compiled program on `inputs`, or says why it cannot run. A
// program whose first run takes over kGiveUp times `best` is timed no more.
constexpr double kGiveUp = 3;
Timing time_program(QProgram* program, const std::vector<npy::Array>& inputs,
                    std::optional<double> best) {
  Timing t;
  std::vector<Tensor> in;
  // The tensors point into `inputs`' buffers, so `inputs` must stay alive and unchanged until
  // timing ends.
  for (const npy::Array& a : inputs) in.push_back({a.data.data(), a.shape.data(), a.shape.size()});
  const std::size_t count = q_output_count(program);
  std::vector<std::size_t> ranks(count);
  if (count > 0 && q_output_ranks(program, ranks.data()) != 0) return {{}, {}, 0, q_error()};
  std::vector<std::vector<std::size_t>> shapes(count);
  std::vector<std::size_t*> slots;
  for (std::size_t o = 0; o < count; ++o) {
    // Each shape slot gets at least one entry, so a rank-0 output still passes a non-null pointer
    // to q_output_shapes.
    shapes[o].resize(std::max<std::size_t>(ranks[o], 1));
    slots.push_back(shapes[o].data());
  }
  if (q_output_shapes(program, in.data(), in.size(), slots.data()) != 0)
    return {{}, {}, 0, q_error()};
  std::vector<std::vector<float>> data(count);
  std::vector<TensorMut> out;
  for (std::size_t o = 0; o < count; ++o) {
    std::size_t n = 1;
    for (std::size_t d = 0; d < ranks[o]; ++d) n *= shapes[o][d];
    // At least one float is allocated, so an output with a zero extent, such as shape [0, 4] with
    // n = 0, still has a valid data pointer.
    data[o].assign(std::max<std::size_t>(n, 1), 0.0f);
    out.push_back({data[o].data(), shapes[o].data(), ranks[o]});
  }
  // Every run reuses the same input and output buffers; each run overwrites the outputs.
  auto run = [&] { return q_exec_into(program, in.data(), in.size(), out.data(), out.size()); };
  if (run() != 0) return {{}, {}, 0, q_error()};
  std::vector<double> times;
  const auto start = Clock::now();
  // At least 5 timed runs, then more only while under 0.2 s have passed since the loop began, and
  // never more than 50. Runs of 10 ms give about 20 runs, runs of 100 ms stop at 5, and runs of 1
  // µs hit the cap of 50.
  while (times.size() < 50 &&
         (times.size() < 5 || std::chrono::duration<double>(Clock::now() - start).count() < 0.2)) {
    const auto begin = Clock::now();
    if (run() != 0) return {{}, {}, 0, q_error()};
    times.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    // Only the first timed run is compared: with best = 0.01 s, a first run of 0.04 s exceeds 0.03
    // s and stops timing after a single run.
    if (best && times.front() > kGiveUp * *best) break;
  }
  std::sort(times.begin(), times.end());
  // The median; for an even count this is the upper middle value, so 6 runs take index 3.
  t.seconds = times[times.size() / 2];
  t.runs = times.size();
  return t;
}

}  // namespace

std::vector<Timing> time_candidates(const std::vector<std::string>& texts,
                                    const std::vector<npy::Array>& inputs,
                                    const QOptions& options) {
  std::vector<Timing> out;
  std::optional<double> best;
  for (const std::string& text : texts) {
    std::unique_ptr<QComponent, ComponentFree> c(q_parse_composition(text.c_str()));
    std::unique_ptr<QProgram, ProgramFree> p(c ? q_compile_with(c.get(), Cpu, &options) : nullptr);
    // A parse or compile failure records the library's message and leaves `seconds` empty.
    Timing t = p ? time_program(p.get(), inputs, best) : Timing{{}, {}, 0, q_error()};
    t.text = text;
    // Only candidates that ran can lower `best`, and the order of `texts` decides which candidates
    // are measured against which.
    if (t.seconds && (!best || *t.seconds < *best)) best = t.seconds;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quarn_tool::measure
