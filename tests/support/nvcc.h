// Whether the tests can run the CUDA compiler the library would run.
#pragma once

// True when QUARN_NVCC names an executable, or, without it, when an
// executable `nvcc` is in a PATH directory.
bool nvcc_available();
