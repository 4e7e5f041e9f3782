/*
 * Lists the programs kept as goldens, builds each from its source texts through the library's C
 * API, and compiles them all on parallel threads. build_golden frees each intermediate component
 * once it is combined, so a caller owns only the returned one.
 */
#include "support/golden_sources.h"

#include <thread>

const std::vector<GoldenSource>& golden_sources() {
  static const std::vector<GoldenSource> sources = {
      {"pointwise_binary", {"ij * ij ~ ij"}},
      {"row_sum", {"ij ~ i"}},
      {"split_guard", {"ij ~ i | j:4 |"}},
      {"fused_product_row_sum", {"ij * ij ~ ij", "ij ~ i | | i j 0"}},
      {"online_softmax_sum",
       {">ik ~ i", "ik - i ~ ik | | i k 1", "^ik ~ ik | | i k 0", "ik ~ i | | i k 0"},
       true},
  };
  return sources;
}

QComponent* build_golden(const GoldenSource& source) {
  QComponent* c = q_parse(source.texts.front().c_str());
  if (c != nullptr && source.fanout_identity) {
    QComponent* id = q_identity();
    QComponent* both = q_fanout(id, c);
    q_component_free(id);
    q_component_free(c);
    c = both;
  }
  // A failed parse or chain leaves c null, which ends the loop and is returned.
  for (std::size_t k = 1; c != nullptr && k < source.texts.size(); ++k) {
    QComponent* next = q_parse(source.texts[k].c_str());
    QComponent* chained = next != nullptr ? q_chain(c, next) : nullptr;
    q_component_free(next);
    q_component_free(c);
    c = chained;
  }
  return c;
}

std::vector<Compiled> compile_all(const std::vector<GoldenSource>& sources, Device device) {
  std::vector<Compiled> compiled(sources.size());
  std::vector<std::jthread> builds;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    builds.emplace_back([&, k] {
      QComponent* c = build_golden(sources[k]);
      // Each thread writes only its own slot k, and the threads are joined before compiled is
      // returned.
      compiled[k].program = c != nullptr ? q_compile(c, device) : nullptr;
      if (compiled[k].program == nullptr) compiled[k].error = q_error();
      q_component_free(c);
    });
  }
  builds.clear();  // joins
  return compiled;
}
