// The parallel module: what the CUDA code generator reads. It separates the
// work that runs on the GPU (device kernels) from what the host does in one
// execution (host steps: allocate an intermediate, launch a kernel, free an
// intermediate), and keeps the program-level facts the entry points report
// (output count, ranks, shapes) together with the global buffers.
//
// Its parts are the execution plan's own: a device kernel is a bound
// kernel, a launch a dispatch, the host steps the plan's steps. The CUDA
// renderer lowers each device kernel's body with the C back end's kernel
// lowering (lower/kernel_body.h), one thread per execution coordinate.
#pragma once

#include <cstddef>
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

// Allocates global intermediate n in device memory (Alloc), launches a
// device kernel (Launch), or releases intermediate n (Free).
using HostStep = exec_plan::Step;

using HostExec = exec_plan::Exec;  // steps performed in order, once per execution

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
