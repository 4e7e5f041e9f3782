// Whether a program's global intermediates can be had before its generated
// code runs, so that a program too big for the process is refused with a
// message instead of ending the process part way through.
//
// How "can be had" is judged, on the host: a trial allocation of the peak
// size, released at once, and the machine's memory and swap. The trial
// meets every limit the allocator itself would meet (RLIMIT_AS, RLIMIT_DATA,
// the kernel's commit limit under strict accounting, its heuristic under the
// default mode) without touching a page. Under always-overcommit the trial
// succeeds for any size, and the process would be killed when the pages are
// written, so a peak above the machine's memory plus swap, which can never
// be held, is refused as well. Handing the trial block to the code instead
// would change the generated interface. What other processes take between
// the check and the run is not knowable here; the generated allocation then
// reports on standard error and aborts.
//
// On the GPU: the device's free memory as its CUDA runtime reports it;
// device memory is not overcommitted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "loader.h"

namespace q_core::memory_check {

// The refusal for a program whose intermediates need `bytes` on the host
// (nothing when they do not fit in a size_t), or nothing when they can be
// had. 0 bytes are always fine.
std::optional<std::string> refuse_host(std::optional<std::size_t> bytes);

// The same for device intermediates of a GPU program loaded as `library`;
// when its CUDA runtime cannot say how much is free, only the size itself
// is checked.
std::optional<std::string> refuse_device(std::optional<std::size_t> bytes,
                                         const loader::Library& library);

}  // namespace q_core::memory_check
