// The parallel module: what the CUDA code generator reads. It separates the
// work that runs on the GPU (device kernels) from what the host does in one
// execution (host steps: allocate an intermediate, launch a kernel, free an
// intermediate), and keeps the program-level facts the entry points report
// (output count, ranks, shapes) together with the global buffers.
//
// It is a structural copy of the execution plan: every part of the plan has
// exactly one counterpart with the same contents; dispatches are called
// launches and bound kernels device kernels. Buffers, shapes, parameters,
// locals, execution shapes and kernel bodies are the plan's own types.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "ir/exec_plan.h"

namespace compiler::ir::parallel_module {

using exec_plan::Action;
using exec_plan::Buffers;
using exec_plan::ExecRef;
using exec_plan::ExecutionShape;
using exec_plan::KernelRef;
using exec_plan::LocalBuffer;
using exec_plan::Param;
using exec_plan::Shape;

// One kernel that runs on the device: the plan's bound kernel.
using DeviceKernel = exec_plan::BoundKernel;

// Runs device kernel `kernel` once with readonly parameter j bound to
// `reads[j]` and writeable parameter j to `writes[j]`: the plan's dispatch.
using Launch = exec_plan::Dispatch;

struct HostStep {
  // Allocates global intermediate `intermediate` in device memory.
  struct Alloc {
    std::size_t intermediate = 0;
    bool operator==(const Alloc&) const = default;
  };
  // Releases it.
  struct Free {
    std::size_t intermediate = 0;
    bool operator==(const Free&) const = default;
  };
  std::variant<Alloc, Launch, Free> value;
  bool operator==(const HostStep&) const = default;
};

struct HostExec {
  std::vector<HostStep> steps;  // performed in order, once per execution
  bool operator==(const HostExec&) const = default;
};

struct ParallelModule {
  std::vector<DeviceKernel> kernels;  // kernel index = position
  Buffers buffers;
  std::vector<std::size_t> ranks;
  std::vector<Shape> shapes;
  HostExec host;
  std::size_t count = 0;
  bool operator==(const ParallelModule&) const = default;
};

}  // namespace compiler::ir::parallel_module
