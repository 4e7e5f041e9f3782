#!/usr/bin/env bash
# Builds quarn and runs the GPU tests on a machine with a CUDA device and the
# CUDA toolkit: the CUDA text goldens, the build step and device runtime,
# every golden built by nvcc, and programs run on the GPU and compared with
# the CPU backend on the same components and inputs (element-wise products,
# row sums split into blocks and guarded, fused products, fused online
# softmax, a fused producer kept serial, comparisons, exclusive or, a matrix
# product). Prints one line per compared program. Fails when the device
# test did not run, so a machine without a device cannot pass it.
#
#   tools/gpu-check.sh [build-dir]      (default: build-gpu-check)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-gpu-check}
jobs=$(nproc)

if ! command -v nvcc >/dev/null && [ -z "${QUARN_NVCC:-}" ]; then
  [ -x /usr/local/cuda/bin/nvcc ] && export PATH="/usr/local/cuda/bin:$PATH"
fi
echo "== nvcc: $(command -v "${QUARN_NVCC:-nvcc}" || echo missing)"
command -v nvidia-smi >/dev/null && nvidia-smi -L || echo "== nvidia-smi not available"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
tests=(
  compiler_lower_exec_plan_to_parallel_module_test
  compiler_lower_exec_plan_binding_test
  compiler_backends_cuda_render_test
  core_code_golden_test
  core_backends_cuda_test
  core_backends_cuda_nvcc_test
  core_cuda_device_test
)
cmake --build "$build" -j "$jobs" --target "${tests[@]}"

status=0
for t in "${tests[@]}"; do
  echo "== $t"
  log=$(mktemp)
  if ! "$build/tests/$t" 2>&1 | tee "$log" | grep -E '^\[ gpu-check \]|^\[  (PASSED|FAILED|SKIPPED) '; then :; fi
  if ! grep -q '^\[  PASSED  \]' "$log" || grep -q '^\[  FAILED  \]' "$log"; then
    echo "== $t failed:"; tail -40 "$log"; status=1
  fi
  if grep -q '^\[  SKIPPED \]' "$log"; then
    echo "== $t skipped (no nvcc or no device):"; grep -A1 'Skipped' "$log" | head -4; status=1
  fi
  rm -f "$log"
done
[ "$status" -eq 0 ] && echo "== gpu-check: all passed" || echo "== gpu-check: FAILED"
exit "$status"
