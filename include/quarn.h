/*
 * quarn: a compiler and runtime for small tensor programs.
 *
 * A program is written in a small index-notation language ("ij * jk ~ ijk"
 * multiplies into a three-dimensional result, "ij ~ i" sums each row) and
 * held as a component (QComponent); combinators join components into larger
 * ones. q_compile checks a component, generates C (or CUDA) source, builds
 * it with the system's compiler into a temporary shared object and loads it
 * as a program (QProgram), which q_exec and q_exec_into run on tensors of
 * 32-bit floats stored densely, last dimension fastest.
 *
 * Error channel. A function that can fail says so by its return value: NULL
 * for a pointer, -1 for an int status, 0 for a count, { NULL, 0 } for
 * q_exec. It then stores one message that q_error() returns on the same
 * thread; other threads never see it. A successful call stores nothing and
 * leaves the previous message in place, so read q_error() after a failure
 * return, not to find out whether a call failed. A failed call leaves nothing
 * behind: no handle, no buffer, nothing written through its result pointers.
 * Each function below lists its fixed messages in the order it checks them;
 * others come from the work itself (the parser, the validators, the C
 * compiler, the loader). A defect inside the library, or running out of
 * memory while compiling, aborts the process instead.
 *
 * NULL. Release functions accept NULL and do nothing. Everywhere else a NULL
 * handle or result pointer is a failure with a fixed message, checked in
 * argument order before any work is done; an array may be NULL only where
 * its count is 0.
 *
 * Ownership. Every handle, string and buffer the library returns belongs to
 * the caller until it is passed to its release function: components to
 * q_component_free, programs to q_program_free, q_code's text to
 * q_string_free, q_exec's outputs to q_outputs_free, q_alloc's buffers to
 * q_free. The library keeps no reference to anything it returned and never
 * releases it on its own. Functions only read the handles and arrays they
 * are given, during the call: combinators copy their arguments, so the
 * caller keeps (and must still release) what it passed in and may release
 * it at once.
 *
 * Threads. Every function may be called from several threads at once. No
 * function changes a handle, so several threads may use one component or
 * program at the same time, as long as none of them releases it meanwhile.
 * The library starts no threads; its only shared state is the device
 * runtime that the first Cuda memory operation builds (once, for the life of
 * the process).
 *
 * Devices. A Cpu program runs on the host and reads and writes host memory.
 * A Cuda program runs its kernels on the GPU: the data of its input and
 * output tensors must be memory the GPU can address, that is buffers from
 * q_alloc(Cuda, ...), filled and read back with q_copy, while the shape
 * arrays stay in host memory. Run it with q_exec_into on such outputs; q_exec
 * allocates host outputs and refuses Cuda programs. A machine or a build
 * without CUDA fails every Cuda request with a message. A CUDA error inside
 * a running program or the device runtime aborts the process.
 *
 * The environment: q_compile runs `cc` from PATH for Cpu and `nvcc` (or the
 * program that QUARN_NVCC names) for Cuda, and writes its files to TMPDIR,
 * else /tmp. QUARN_CACHE_DIR, when set and not empty, names a compile cache
 * directory that q_compile, and q_compile_with without a cache_dir, use
 * (see QOptions.cache_dir); unset or empty, there is no cache.
 * QUARN_CACHE_MAX_SIZE bounds a cache directory's size, in bytes or with a
 * K, M or G suffix (default 256M).
 */
#ifndef QUARN_H
#define QUARN_H

#include <stddef.h>
#include <stdint.h>

/*
 * The version of this header. The build checks that these agree with the
 * project version, and the library reports the version it was built with
 * through q_version(), in the encoding of QUARN_VERSION.
 */
#define QUARN_VERSION_MAJOR 0
#define QUARN_VERSION_MINOR 1
#define QUARN_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch: 0.1.0 is 100, 1.2.3 would be 10203. */
#define QUARN_VERSION \
  (QUARN_VERSION_MAJOR * 10000 + QUARN_VERSION_MINOR * 100 + QUARN_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#define QUARN_NOEXCEPT noexcept
#else
#define QUARN_NOEXCEPT
#endif

#if defined(QUARN_BUILDING_LIBRARY)
#define QUARN_API __attribute__((visibility("default")))
#else
#define QUARN_API
#endif

/*
 * The version of the library that is running, encoded like QUARN_VERSION.
 * A program compares it with QUARN_VERSION to find out whether the library
 * it loaded is the one whose header it was compiled with; before 1.0 only
 * the same major and minor version keep the interface. Cannot fail.
 */
QUARN_API int q_version(void) QUARN_NOEXCEPT;

/* A component: a tensor program with a number of inputs and outputs. */
typedef struct QComponent QComponent;

/* Input states reported by q_component_input_states. */
enum { Q_INPUT_FREE = 0, Q_INPUT_BOUND = 1 };

/*
 * The message of the most recent failure on the calling thread, or NULL when
 * nothing has failed on this thread yet (whatever other threads did). The
 * text is UTF-8 with any NUL characters of the original removed. It stays
 * valid until the next failure on this thread or the end of the thread; do
 * not free it, nor pass it to q_string_free. Never fails, changes nothing.
 */
QUARN_API const char* q_error(void) QUARN_NOEXCEPT;

/*
 * Releases a string the library returned as an owned result (the text from
 * q_code or q_component_text). NULL is a no-op; any other pointer is
 * undefined behaviour.
 */
QUARN_API void q_string_free(char* text) QUARN_NOEXCEPT;

/*
 * Parses one expression of the tensor language, e.g. "ij * jk ~ ijk" or
 * "ij ~ i | j:4 | i j j'", from a NUL-terminated UTF-8 text that is read
 * during the call only. Returns a new component to release with
 * q_component_free, or NULL: "null expression" for a NULL or non-UTF-8 text,
 * otherwise the parse error as `ParseError { offset: N, message: "..." }`
 * (N is a byte offset into the text).
 */
QUARN_API QComponent* q_parse(const char* text) QUARN_NOEXCEPT;

/*
 * Parses a whole program in the composition syntax: one expression, or
 * expressions joined by the combinators written as calls, e.g.
 * "chain(ij * jk ~ ijk, ijk ~ ik)". The calls are pair, chain, fanout and
 * compose (two or more parts; chain(A, B, C) is chain(chain(A, B), C)),
 * swap(A), bind_input(A, N) and identity (or identity()). An expression
 * needs no quotes: it ends at the first ")" or at the first "," outside the
 * split list between its schedule's two "|". A text that is no call is one
 * expression, parsed as q_parse parses it. The text is NUL-terminated and
 * read during the call only. Returns a new component to release with
 * q_component_free, or NULL: "null composition" for a NULL text, otherwise
 * `ParseError { offset: N, message: "..." }` with N a byte offset into the
 * whole text: "invalid UTF-8" at the first byte that is not, an expression's
 * own parse error where that expression stands, or the composition's
 * ("unknown combinator `chian`", "expected `,` or `)`", "`chain` needs at
 * least two components", "component nesting exceeds 1000 levels", ...).
 * A list of parts nests one level per part, so chain(A1, ..., An) is n
 * levels deep; it compiles when no more than 256 expressions feed one
 * another in a row.
 */
QUARN_API QComponent* q_parse_composition(const char* text) QUARN_NOEXCEPT;

/*
 * The component as text in the composition syntax, to release with
 * q_string_free: q_parse_composition of the text gives the same component,
 * and printing that gives the same text. Expressions print with their
 * schedules ("ij ~ i | j:4 | i j j'"), and left-nested runs of one
 * combinator print as one call ("chain(A, B, C)"). NULL with "null
 * component" for a NULL component.
 */
QUARN_API char* q_component_text(const QComponent* component) QUARN_NOEXCEPT;

/*
 * Releases a component and everything it owns. NULL is a no-op. Components
 * and programs built from it hold copies and stay valid.
 */
QUARN_API void q_component_free(QComponent* component) QUARN_NOEXCEPT;

/*
 * Component combinators. Each returns a new component built from copies of
 * its arguments: the caller keeps the arguments (and must still release
 * them), and releasing them later does not affect the result. Whether the
 * parts fit together is not checked here; a component that does not fails
 * when its boundary is queried or when it is compiled. On a NULL argument
 * they return NULL with "null left component", "null right component"
 * (two-part combinators, left tested first) or "null component". Components
 * nest at most 1000 levels deep (an expression or identity is one level, each
 * combinator adds one): nesting a 1000-level part fails with "component
 * nesting exceeds 1000 levels". Compiling fails when more than 256
 * expressions feed one another in a row, however shallow the nesting.
 */

/* A component with one input and one output that passes its input through. Cannot fail. */
QUARN_API QComponent* q_identity(void) QUARN_NOEXCEPT;

/* Both parts side by side: left's inputs then right's, left's outputs then right's. */
QUARN_API QComponent* q_pair(const QComponent* left, const QComponent* right) QUARN_NOEXCEPT;

/*
 * Left runs first; its outputs feed right's first Free inputs in order. Left's
 * outputs beyond those inputs stay outputs of the result.
 */
QUARN_API QComponent* q_chain(const QComponent* left, const QComponent* right) QUARN_NOEXCEPT;

/*
 * Both parts read the same values: right's first Free inputs are shared with
 * left's Free inputs, one for one; all outputs of both are outputs.
 */
QUARN_API QComponent* q_fanout(const QComponent* left, const QComponent* right) QUARN_NOEXCEPT;

/* Function composition: right runs first and feeds left (q_chain(right, left)'s wiring). */
QUARN_API QComponent* q_compose(const QComponent* left, const QComponent* right) QUARN_NOEXCEPT;

/* Exchanges the first two outputs of `component` (no change with fewer than two). */
QUARN_API QComponent* q_swap(const QComponent* component) QUARN_NOEXCEPT;

/*
 * Marks input `index` of `component` Bound: no combinator feeds it, it stays
 * an input of every enclosing component. The index is checked only when the
 * boundary is computed ("cannot bind nonexistent input N", "input N is
 * already bound").
 */
QUARN_API QComponent* q_bind_input(const QComponent* component, size_t index) QUARN_NOEXCEPT;

/*
 * Boundary queries: write the number of inputs (Free and Bound together), the
 * number of outputs, or one Q_INPUT_FREE / Q_INPUT_BOUND state per input.
 * `states` must have room for the input count; exactly that many values are
 * written. Return 0, or -1 with the message in q_error(): "null component",
 * then "null input count output", "null output count output" or "null input
 * states" for a NULL result pointer, or a boundary error. Nothing is written
 * on failure.
 */
QUARN_API int q_component_input_count(const QComponent* component, size_t* count) QUARN_NOEXCEPT;
QUARN_API int q_component_output_count(const QComponent* component, size_t* count) QUARN_NOEXCEPT;
QUARN_API int q_component_input_states(const QComponent* component,
                                       uint32_t* states) QUARN_NOEXCEPT;

/* ------------------------------------------------------------ programs */

/* A compiled program, loaded and ready to run. */
typedef struct QProgram QProgram;

/*
 * The device a program runs on and memory lives on: Cpu (0) or Cuda (1).
 * Any other value fails with "unknown device N".
 */
typedef uint32_t Device;
enum { Cpu = 0, Cuda = 1 };

/*
 * A read-only input tensor: `rank` extents at `shape`, and their product of
 * floats at `data`, densely, last dimension fastest. Stays the caller's and
 * is read during the call only. `shape` is host memory on every device;
 * `data` is host memory for a Cpu program and GPU-addressable memory
 * (q_alloc(Cuda, ...)) for a Cuda program.
 */
typedef struct Tensor {
  const float* data;
  const size_t* shape;
  size_t rank;
} Tensor;

/*
 * A caller-allocated output tensor for q_exec_into: `rank` and the extents
 * at `shape` are those q_output_ranks and q_output_shapes report, and
 * `data` has room for their product of floats, on the program's device as
 * for Tensor.
 */
typedef struct TensorMut {
  float* data;
  const size_t* shape;
  size_t rank;
} TensorMut;

/*
 * One output of q_exec, in host memory: `len` floats (the product of the
 * extents, 1 for rank 0) and `rank` extents (`shape` must not be read when
 * rank is 0). `data` is NULL when `len` is 0, i.e. when an extent is 0.
 */
typedef struct OutputTensor {
  float* data;
  size_t* shape;
  size_t rank;
  size_t len;
} OutputTensor;

/* The outputs of q_exec, in output order; all zero on failure. */
typedef struct OutputTensors {
  OutputTensor* tensors;
  size_t count;
} OutputTensors;

/*
 * Compiles a component for a device: validates it, generates code, builds
 * it into a shared object in the temporary directory (with `cc -O3 -shared
 * -fPIC ... -lm` for Cpu, nvcc for Cuda; the compiler's own diagnostics go
 * to this process's standard error) and loads it. The component is only
 * read. The shared object is removed as soon as it is loaded, so a process
 * that ends without releasing its programs leaves no file behind. Returns a
 * program to release with q_program_free; or NULL with the message in
 * q_error(): "null component", a device error, a validation or lowering error, "cc failed
 * with status ..." or a loader or file system error. Each call starts a
 * compiler process and takes that long, unless QUARN_CACHE_DIR names a
 * compile cache (see q_compile_with); several threads may compile at once.
 */
QUARN_API QProgram* q_compile(const QComponent* component, Device device) QUARN_NOEXCEPT;

/*
 * The source text q_compile would build for the device (C for Cpu, CUDA for
 * Cuda), without building it, as a NUL-terminated string to release with
 * q_string_free. NULL on failure, with the message in q_error(): "null
 * component", a device, validation or lowering error, or "source contains
 * interior NUL".
 */
QUARN_API char* q_code(const QComponent* component, Device device) QUARN_NOEXCEPT;

/* ------------------------------------------------------------ options */

/*
 * Options for q_compile_with and q_code_with: what a caller may ask beyond
 * the default compile. Zero in every field is the default, under which
 * q_compile_with and q_code_with behave exactly as q_compile and q_code.
 *
 * Set `size` to sizeof(QOptions): the library reads the fields that lie
 * wholly within `size` bytes and takes the others as zero, so a caller
 * built against an older header keeps working. A larger `size` (a caller
 * built against a later header) is accepted when every byte past the fields
 * this library knows is zero, and fails otherwise, since it then asks for
 * something this version cannot do. A nonzero size below 4 fails.
 */
enum { Q_LEVEL_EXACT = 0, Q_LEVEL_FAST = 1 };
enum { Q_SCHEDULE_AS_WRITTEN = 0, Q_SCHEDULE_AUTO = 1 };

typedef struct QOptions {
  /* sizeof(QOptions) as the caller knows it; later versions append fields. */
  uint32_t size;
  /*
   * Q_LEVEL_EXACT (0): the specified C text and cc command. Q_LEVEL_FAST
   * (1): C text and cc flags that run faster (see q_compile_with). Without
   * effect on the Cuda text for now.
   */
  uint32_t level;
  /*
   * 0 or 1: the program runs on the calling thread only. N > 1 (at most
   * 1024): up to N threads, with the fast level only (see q_compile_with);
   * without effect on Cuda programs.
   */
  uint32_t threads;
  /* Q_SCHEDULE_AS_WRITTEN (0); Q_SCHEDULE_AUTO (1): see q_compile_with. */
  uint32_t schedule;
  /*
   * NULL: the compile cache named by QUARN_CACHE_DIR, or none when that is
   * unset or empty; "" (empty): no cache, whatever QUARN_CACHE_DIR says;
   * else the cache directory (see q_compile_with).
   */
  const char* cache_dir;
} QOptions;

/*
 * The fast level (Cpu). The program computes the same component, with C
 * text and cc flags chosen for speed:
 *   cc -O3 -shared -fPIC -march=native -fopenmp-simd [-fopenmp] ... -lm
 * (-fopenmp only with threads > 1). The object is built for the processor
 * it is compiled on. No flag that changes values is used: NaN, infinities
 * and signed zeros keep their meaning. What differs from the exact level:
 * float sums, products, maxima and minima are reassociated so they
 * vectorise (sums in blocks of float partials added into a double total:
 * at least as accurate as a pairwise sum; summing 20,000,000 ones gives
 * 20000000), exp and log are inline implementations within a few ulp, and
 * results may differ from the exact level's in the last bits. The program
 * assumes that no output's data overlaps an input's.
 *
 * Threads (threads > 1): each kernel's outermost execution dimension, whose
 * iterations write disjoint elements, runs on up to `threads` OpenMP
 * threads when the kernel has enough work to gain from them (smaller
 * kernels stay on the calling thread). The threads take the iterations in
 * chunks (about 16 per thread) as they become free, so one that loses its
 * core for a while on a busy machine does not hold up the others. Results
 * are bit-identical for every number of threads. `threads` is given to each parallel loop, so
 * OMP_NUM_THREADS does not change it; OMP_THREAD_LIMIT and OMP_DYNAMIC
 * still cap it, and OMP_WAIT_POLICY and OMP_PROC_BIND shape how the
 * threads wait and where they run. A program may be run from several
 * threads at once: each run starts its own team of up to `threads`
 * threads, so K concurrent runs may use K * threads cores; a run from
 * inside the caller's own OpenMP parallel region uses one thread (nested
 * parallelism is off unless the caller turns it on). QUARN_FAST_MIN_WORK,
 * when set to a whole number, replaces the least work (innermost
 * statements per call, default 65536) for which a kernel uses several
 * threads; 0 threads every kernel that can be (for testing). Another value
 * fails the compile with a message naming the variable.
 *
 * q_compile with options; NULL options, or all fields zero, is q_compile.
 * Besides q_compile's messages it fails with a message naming an options
 * field it cannot honour (an unknown level or schedule, a size below 4,
 * threads above 1024, a set byte past the known fields).
 *
 * schedule = Q_SCHEDULE_AUTO: every expression of the component written
 * without a schedule of its own (no splits, no loop order, no directives,
 * e.g. `ij ~ j` or `ij ~ j ||`) gets one chosen by the compiler; expressions
 * that carry a schedule keep it. The compiler estimates the memory traffic
 * and work of candidate loop orders and compute directives (producers
 * computed inside their consumers' loops, running reductions) in the level
 * and threads asked for (the fast tier's inline exp and vectorised loops
 * make computing a value again cheaper than storing it, so it fuses more)
 * and keeps the cheapest one that the compiler accepts; it computes the
 * same values as the program as written, up to float rounding where a
 * reduction is regrouped.
 * A component that does not compile as written fails with the same message
 * as without the option. The choice is made without the inputs' shapes, in
 * a bounded time (tens of milliseconds for ten expressions);
 * q_autoschedule shows it.
 *
 * The compile cache. With a cache directory (cache_dir, else
 * QUARN_CACHE_DIR) a compile first looks for a shared object built earlier,
 * by any process, from the same generated text, device, compiler (its path
 * and version output), compiler arguments, host CPU where the arguments
 * build for it, and quarn version. On a hit no compiler runs: the object's
 * checksum is verified and a copy of it, the program's own file in the
 * temporary directory, is loaded. On a miss the program is built as without
 * the cache and then stored. The cache never changes what a program
 * computes, and any number of threads and processes may share one
 * directory. The directory (and its missing parents) is created with mode
 * 0700; one that is a symbolic link, is owned by another user or is
 * writable by other users is not used, and a damaged entry is removed and
 * rebuilt. A directory that cannot be written (a full disk, read-only)
 * only means nothing is stored: the program is still returned. If the
 * compile fails, its message ends with "; compile cache DIR not used:
 * REASON" when the directory was refused. The least recently used entries
 * are removed once the directory exceeds QUARN_CACHE_MAX_SIZE (default
 * 256M). The first cached compile of a process runs the compiler once with
 * --version to identify it.
 */
QUARN_API QProgram* q_compile_with(const QComponent* component, Device device,
                                   const QOptions* options) QUARN_NOEXCEPT;

/*
 * q_code with options: the text q_compile_with would build for the same
 * component, device and options. NULL options, or all fields zero, is
 * q_code, byte for byte.
 */
QUARN_API char* q_code_with(const QComponent* component, Device device,
                            const QOptions* options) QUARN_NOEXCEPT;

/*
 * The schedules Q_SCHEDULE_AUTO would choose for `component` on `device`,
 * written into a new component (release it with q_component_free): every
 * expression without a schedule of its own carries the chosen one, or stays
 * unscheduled where the compiler's default loop nest is the best it found;
 * the others are unchanged. `options` (NULL for the defaults) is read as by
 * q_compile_with; its schedule field is ignored. A component that does not
 * compile comes back unchanged. NULL on a null component, an unknown device
 * or options that cannot be honoured.
 */
QUARN_API QComponent* q_autoschedule(const QComponent* component, Device device,
                                     const QOptions* options) QUARN_NOEXCEPT;

/*
 * The device the program was compiled for: Cpu (0) or Cuda (1). For NULL it
 * returns 0 too, with "null program"; the result cannot tell that apart.
 */
QUARN_API int q_program_device(const QProgram* program) QUARN_NOEXCEPT;

/*
 * Releases a program and unloads its shared object. NULL is a no-op. No
 * other thread may be using the program; outputs it produced stay valid.
 */
QUARN_API void q_program_free(QProgram* program) QUARN_NOEXCEPT;

/*
 * The number of outputs; for NULL 0 with "null program" (a program may also
 * have no outputs, so check q_error() only when the program may be NULL).
 */
QUARN_API size_t q_output_count(const QProgram* program) QUARN_NOEXCEPT;

/*
 * Writes one rank per output into `ranks`, which has room for q_output_count
 * entries. 0, or -1 with "null program" or "null ranks".
 */
QUARN_API int q_output_ranks(const QProgram* program, size_t* ranks) QUARN_NOEXCEPT;

/*
 * Call checks. After their argument checks, and before any generated code
 * runs, q_output_shapes, q_exec and q_exec_into check the inputs against what
 * the program reads, in this order, and fail with -1 or { NULL, 0 } and:
 *   "expected 2 inputs, got 1"   fewer inputs than the program has (extra
 *                                inputs are allowed and ignored);
 *   "input 1 has rank 1, expected 2";
 *   "input 1 has null shape"     a NULL shape with a rank above 0;
 *   "input 1 has null data"      NULL data with at least one element (not
 *                                checked by q_output_shapes, which reads
 *                                no data);
 *   "input 1 dimension 0 is 2 but must equal input 0 dimension 1 (4)"
 *                                two dimensions the program indexes with the
 *                                same letter, directly or through the values
 *                                it computes from them, must have the same
 *                                extent; each is compared with the first
 *                                dimension (lowest input, then dimension)
 *                                it must equal.
 * q_exec_into then checks each output in order: "output 0 has null shape",
 * "output 0 has shape [3, 5], expected [3, 4]" (rank and extents must be
 * those the program writes for these inputs), "output 0 has null data".
 */

/*
 * Writes the extents that output i will have for these inputs into
 * `shapes[i]`, which has room for that output's rank (nothing is written for
 * a rank-0 output). Only the inputs' ranks and extents are read. 0, or -1
 * with "null program", "null inputs" (NULL with a count above 0), "null
 * shapes" or a failed call check (above).
 */
QUARN_API int q_output_shapes(const QProgram* program, const Tensor* inputs, size_t input_count,
                              size_t** shapes) QUARN_NOEXCEPT;

/*
 * Runs the program on `input_count` tensors at `inputs`, in program-input
 * order, and returns its outputs in newly allocated, zero-initialised host
 * memory, to release with q_outputs_free. On failure it returns { NULL, 0 }
 * with the message in q_error(): "null program", "null inputs" (NULL with a
 * count above 0), a failed call check (above) or a refusal of intermediates
 * the process cannot have (below). A program with no outputs also returns
 * { NULL, 0 }, on success. The outputs are host memory, which
 * a Cuda program's kernels cannot write: q_exec fails for a Cuda program,
 * use q_exec_into.
 */
QUARN_API OutputTensors q_exec(const QProgram* program, const Tensor* inputs,
                               size_t input_count) QUARN_NOEXCEPT;

/*
 * Runs the program into `output_count` caller-allocated outputs, whose ranks
 * and shapes must be those q_output_ranks and q_output_shapes report for the
 * same inputs. The library allocates nothing the caller has to release. For
 * a Cuda program the inputs' and outputs' data come from q_alloc(Cuda, ...)
 * (their shapes stay in host memory), and the GPU has finished when the call
 * returns. 0, or -1 with "null program", "null inputs" (NULL with a count
 * above 0), "wrong output count" (not q_output_count), "null outputs" (NULL
 * with a count above 0) or a failed call check on the inputs or the outputs
 * (above). A Cuda program also fails, before anything runs, where a kernel
 * launch cannot be made for these inputs: "kernel K needs N threads per
 * block (at most 1024): split the axis, for example `i:256`" (every unsplit
 * output axis is one thread dimension), "empty tensors are not supported on
 * the GPU" (an input with an extent of 0), a grid taller than CUDA allows,
 * or "no CUDA device is available".
 *
 * Intermediates. Before q_exec or q_exec_into runs a program, the largest
 * amount of memory its intermediate tensors hold at once for these inputs is
 * computed, and the call fails, before anything runs, when it cannot be had:
 * "program needs N bytes of intermediates for these inputs, more than the M
 * bytes of memory and swap this machine has", "..., more than this process
 * can allocate" (a trial allocation of N bytes, released at once, failed:
 * an address space or data limit, or the kernel's commit limit), "program
 * needs more than 18446744073709551615 bytes of intermediates for these
 * inputs", or for a Cuda program "program needs N bytes of device memory for
 * intermediates for these inputs, more than the M bytes free on the device".
 * Memory taken by others between this check and the run is not foreseen: a
 * generated allocation that still fails prints "quarn: cannot allocate N
 * bytes for an intermediate" (or "... of device memory ...") on standard
 * error and aborts the process.
 */
QUARN_API int q_exec_into(const QProgram* program, const Tensor* inputs, size_t input_count,
                          TensorMut* outputs, size_t output_count) QUARN_NOEXCEPT;

/*
 * Releases what q_exec returned: pass its `tensors` and `count`, once. NULL
 * or a count of 0 is a no-op.
 */
QUARN_API void q_outputs_free(OutputTensor* tensors, size_t count) QUARN_NOEXCEPT;

/*
 * Allocates `len` floats on the device, uninitialised; release with q_free
 * on the same device. For Cpu a `len` of 0 gives a non-NULL pointer. The
 * first Cuda memory operation (q_alloc, q_free, q_copy) builds the device
 * runtime, which runs nvcc once per process. NULL on failure: "unknown
 * device N", "allocation size overflow" (Cpu, more than 2^62 - 1 floats),
 * "allocation failed", or the device runtime's error.
 */
QUARN_API float* q_alloc(Device device, size_t len) QUARN_NOEXCEPT;

/*
 * Releases a buffer from q_alloc with the same device. NULL is a no-op.
 * The only release function that can fail: when the device is unknown or
 * its runtime cannot be built, nothing is released and the message is in
 * q_error().
 */
QUARN_API void q_free(Device device, float* data) QUARN_NOEXCEPT;

/*
 * Copies `len` floats from `src` on `src_device` to `dst` on `dst_device`,
 * in any direction between Cpu and Cuda. Overlapping host ranges are
 * copied as if through a temporary. A `len` of 0 does nothing and succeeds
 * whatever the pointers. 0, or -1 with "null copy pointer", "unknown device
 * N" or the device runtime's error.
 */
QUARN_API int q_copy(Device dst_device, float* dst, Device src_device, const float* src,
                     size_t len) QUARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUARN_H */
