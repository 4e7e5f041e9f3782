// The compile pipeline: the one place that says how a component becomes code
// for either target. Each step lowers one representation to the next and
// then validates what it produced, so every representation is validated
// exactly once, where it is made; the lowerings themselves trust their input
// (see each one's header) and check nothing the validators check.
//
//   component --lower--> node graph ..... validate, then check the wiring
//             --lower--> stage program .. validate
//             --lower--> kernel program . validate
//             --lower--> execution plan . validate
//   CPU:      --lower--> module ......... validate --print--> C text (exact
//                                         or fast tier)
//   GPU:      --lower--> parallel module  validate --print--> CUDA text and
//                                         launch geometry
//
// An Observer sees each representation as it passes, once validated, so the
// tool's `explain`, the compile's call contract and memory record, and the
// tests read the very representations the code is printed from.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backends/c/fast.h"
#include "backends/cuda/render.h"
#include "ir/component.h"
#include "ir/exec_plan.h"
#include "ir/kernel_program.h"
#include "ir/module.h"
#include "ir/node.h"
#include "ir/parallel_module.h"
#include "ir/stage.h"
#include "lower/error.h"
#include "outcome.h"

namespace compiler::pipeline {

enum class Target { Cpu, Cuda };

// Called with each representation once it has been validated, in pipeline
// order; an empty member is skipped. A failing step calls nothing after it.
struct Observer {
  std::function<void(const ir::node::NodeGraph&)> node_graph;
  std::function<void(const ir::stage::StageProgram&)> stage_program;
  std::function<void(const ir::kernel_program::KernelProgram&)> kernel_program;
  std::function<void(const ir::exec_plan::ExecPlan&)> exec_plan;
  std::function<void(const ir::module::Module&)> module;
  std::function<void(const ir::parallel_module::ParallelModule&)> parallel_module;
};

// One step each: the lowering, then the validation of its result.
// to_node_graph does not check the wiring against the component; the
// whole-pipeline functions below do, right after it.
Outcome<ir::node::NodeGraph, lower::LowerError> to_node_graph(
    const ir::component::Component& component);
Outcome<ir::stage::StageProgram, lower::LowerError> to_stage_program(
    const ir::node::NodeGraph& graph);
Outcome<ir::kernel_program::KernelProgram, lower::LowerError> to_kernel_program(
    const ir::stage::StageProgram& program);
Outcome<ir::exec_plan::ExecPlan, lower::LowerError> to_exec_plan(
    const ir::kernel_program::KernelProgram& program);
Outcome<ir::module::Module, lower::LowerError> to_module(const ir::exec_plan::ExecPlan& plan);
Outcome<ir::parallel_module::ParallelModule, lower::LowerError> to_parallel_module(
    const ir::exec_plan::ExecPlan& plan);

// The component down to the execution plan both targets start from.
Outcome<ir::exec_plan::ExecPlan, lower::LowerError> lower_component_to_exec_plan(
    const ir::component::Component& component, const Observer& observer = {});

// The component down to the representation `target`'s text is printed from.
Outcome<ir::module::Module, lower::LowerError> lower_component_to_module(
    const ir::component::Component& component, const Observer& observer = {});
Outcome<ir::parallel_module::ParallelModule, lower::LowerError> lower_component_to_parallel_module(
    const ir::component::Component& component, const Observer& observer = {});

// Whether the component lowers for `target` as far as its text is printed
// from (what the automatic schedules ask of each candidate).
Outcome<void, lower::LowerError> lower_for(const ir::component::Component& component, Target target,
                                           const Observer& observer = {});

// The text of a component. Failures are the messages the library reports: a
// lowering's as its debug text (lower::debug_string), a renderer's as its
// message.
//
// C: the exact tier's text, or with `fast` the fast tier's.
Outcome<std::string> c_text(const ir::component::Component& component,
                            const std::optional<backends::c::FastOptions>& fast,
                            const Observer& observer = {});

struct CudaText {
  std::string text;
  std::vector<backends::cuda::KernelGeometry> launches;
};

// CUDA: the text and, when `with_launches`, the launch geometry of each
// kernel (which a compile checks before every run, and a rendering does not
// need).
Outcome<CudaText> cuda_text(const ir::component::Component& component, bool with_launches,
                            const Observer& observer = {});

}  // namespace compiler::pipeline
