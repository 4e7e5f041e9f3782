/* Every kind of call at once, from many threads: the first use of the CUDA
 * device runtime, parsing, combining, boundary queries, rendering for both
 * devices, compiling, running one shared program and private ones, and
 * reading each thread's own error messages. Meant for the ThreadSanitizer
 * build, where any unsynchronised access between these calls is a report;
 * the checks here catch what a race would corrupt.
 *
 * No GPU and no CUDA toolkit are needed: QUARN_NVCC names a stand-in that
 * builds the device runtime from a host-memory stub with cc and fails for
 * every generated program. All threads ask for device memory in the same
 * instant, so several may build the runtime; exactly one is kept and the
 * others' shared objects are removed. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarn.h"

#define THREADS 8
#define ROUNDS 3

/* Sources each thread parses and renders; their texts (or messages, for
 * the two that only work inside a chain) are compared with what the main
 * thread got alone. */
static const char* const SOURCES[] = {
    "ij * jk ~ ijk", "ijk ~ ik", "ij ~ i | j:4 |", ">ik ~ i", "ik - i ~ ik | | i k 1",
    "^ik ~ ik | | i k 0", "ik ~ i | | i k 0",
};
#define SOURCE_COUNT (sizeof SOURCES / sizeof SOURCES[0])

typedef struct {
  char* cpu[SOURCE_COUNT + 1]; /* from render() */
  char* cuda[SOURCE_COUNT + 1];
  QProgram* shared; /* row sums, used by every thread at once */
  pthread_barrier_t* start;
} Shared;

typedef struct {
  int index;
  Shared* shared;
  char failure[512];
} Job;

static int streq(const char* a, const char* b) { return a != NULL && b != NULL && strcmp(a, b) == 0; }

/* q_code's text, or its message after "error: ", to release with free. */
static char* render(const QComponent* c, Device device) {
  char* text = q_code(c, device);
  const char* shown = text != NULL ? text : q_error();
  char* out = malloc(strlen("error: ") + strlen(shown != NULL ? shown : "") + 1);
  sprintf(out, "%s%s", text != NULL ? "" : "error: ", shown != NULL ? shown : "");
  q_string_free(text);
  return out;
}

#define FAIL(job, ...)                                                \
  do {                                                                \
    snprintf((job)->failure, sizeof (job)->failure, __VA_ARGS__);     \
    return;                                                           \
  } while (0)

/* Softmax's online row sums beside a matrix product, outputs swapped,
 * built from the sources; both devices' texts for it go into slot
 * SOURCE_COUNT. */
static QComponent* combined(void) {
  QComponent* parts[SOURCE_COUNT];
  for (size_t k = 0; k < SOURCE_COUNT; ++k) parts[k] = q_parse(SOURCES[k]);
  QComponent* id = q_identity();
  QComponent* fan = q_fanout(id, parts[3]);
  QComponent* chain1 = q_chain(fan, parts[4]);
  QComponent* chain2 = q_chain(chain1, parts[5]);
  QComponent* chain3 = q_chain(chain2, parts[6]);
  QComponent* matmul = q_chain(parts[0], parts[1]);
  QComponent* both = q_pair(chain3, matmul);
  QComponent* swapped = q_swap(both);
  QComponent* all[] = {id, fan, chain1, chain2, chain3, matmul, both};
  for (size_t k = 0; k < sizeof all / sizeof all[0]; ++k) q_component_free(all[k]);
  for (size_t k = 0; k < SOURCE_COUNT; ++k) q_component_free(parts[k]);
  return swapped;
}

static void device_memory(Job* job) {
  float host[4] = {1.5f, -2.0f, 0.25f, (float)job->index};
  float back[4] = {0, 0, 0, 0};
  float* a = q_alloc(Cuda, 4);
  if (a == NULL) FAIL(job, "thread %d: q_alloc(Cuda): %s", job->index, q_error());
  float* b = q_alloc(Cuda, 4);
  int ok = b != NULL && q_copy(Cuda, a, Cpu, host, 4) == 0 && q_copy(Cuda, b, Cuda, a, 4) == 0 &&
           q_copy(Cpu, back, Cuda, b, 4) == 0;
  q_free(Cuda, a);
  q_free(Cuda, b);
  if (!ok) FAIL(job, "thread %d: device copies: %s", job->index, q_error());
  if (memcmp(host, back, sizeof host) != 0) FAIL(job, "thread %d: device copy changed data", job->index);
}

static void front_end(Job* job) {
  const Shared* s = job->shared;
  for (size_t k = 0; k < SOURCE_COUNT; ++k) {
    QComponent* c = q_parse(SOURCES[k]);
    char* cpu = render(c, Cpu);
    char* cuda = render(c, Cuda);
    const int same = streq(cpu, s->cpu[k]) && streq(cuda, s->cuda[k]);
    free(cpu);
    free(cuda);
    q_component_free(c);
    if (!same) FAIL(job, "thread %d: %s renders differently: %s", job->index, SOURCES[k], q_error());
  }
  QComponent* c = combined();
  size_t inputs = 0;
  size_t outputs = 0;
  uint32_t states[4] = {9, 9, 9, 9};
  char* cpu = render(c, Cpu);
  char* cuda = render(c, Cuda);
  const int ok = q_component_input_count(c, &inputs) == 0 && q_component_output_count(c, &outputs) == 0 &&
                 q_component_input_states(c, states) == 0 && inputs == 3 && outputs == 2 &&
                 states[0] == 0 && states[1] == 0 && states[2] == 0 && states[3] == 9 && streq(cpu, s->cpu[SOURCE_COUNT]) &&
                 streq(cuda, s->cuda[SOURCE_COUNT]);
  free(cpu);
  free(cuda);
  q_component_free(c);
  if (!ok) FAIL(job, "thread %d: combined component: %s", job->index, q_error());
}

/* A failure only this thread makes, then checks that it reads its own
 * message while the others make theirs. */
static void own_error(Job* job, int round) {
  char expected[128];
  const size_t index = 100 + (size_t)(job->index * ROUNDS + round);
  snprintf(expected, sizeof expected, "cannot bind nonexistent input %zu", index);
  QComponent* c = q_parse("ij ~ i");
  QComponent* bound = q_bind_input(c, index);
  size_t count = 0;
  const int failed = q_component_input_count(bound, &count) == -1;
  q_component_free(bound);
  q_component_free(c);
  if (!failed || !streq(q_error(), expected))
    FAIL(job, "thread %d: expected \"%s\", read \"%s\"", job->index, expected, q_error());
}

/* The stand-in compiler refuses generated programs. */
static void cuda_compile(Job* job) {
  QComponent* c = q_parse("ij ~ i");
  QProgram* p = q_compile(c, Cuda);
  q_component_free(c);
  if (p != NULL || !streq(q_error(), "nvcc failed with status exit status: 1")) {
    q_program_free(p);
    FAIL(job, "thread %d: cuda compile gave %s", job->index, q_error());
  }
}

static int near(float got, float want) { return fabsf(got - want) <= 1e-5f * fmaxf(1.0f, fabsf(want)); }

/* Row sums through the shared program, q_exec and q_exec_into. */
static void run_shared(Job* job, int round) {
  float x[6];
  for (int k = 0; k < 6; ++k) x[k] = (float)(job->index * 10 + round + k);
  const size_t shape[2] = {2, 3};
  const Tensor input = {x, shape, 2};
  const float want[2] = {x[0] + x[1] + x[2], x[3] + x[4] + x[5]};
  OutputTensors outs = q_exec(job->shared->shared, &input, 1);
  const int ok = outs.count == 1 && outs.tensors[0].len == 2 && near(outs.tensors[0].data[0], want[0]) &&
                 near(outs.tensors[0].data[1], want[1]);
  q_outputs_free(outs.tensors, outs.count);
  if (!ok) FAIL(job, "thread %d: shared q_exec: %s", job->index, q_error());

  size_t out_shape[1] = {0};
  size_t* shapes[1] = {out_shape};
  float out[2] = {0, 0};
  TensorMut output = {out, out_shape, 1};
  if (q_output_shapes(job->shared->shared, &input, 1, shapes) != 0 || out_shape[0] != 2 ||
      q_exec_into(job->shared->shared, &input, 1, &output, 1) != 0 || !near(out[0], want[0]) ||
      !near(out[1], want[1]))
    FAIL(job, "thread %d: shared q_exec_into: %s", job->index, q_error());
}

/* A program of this thread's own, compiled and run once. */
static void own_program(Job* job) {
  QComponent* c = q_parse(job->index % 2 == 0 ? "-i ~ i" : "^i ~ i | i:2 |");
  QProgram* p = c != NULL ? q_compile(c, Cpu) : NULL;
  q_component_free(c);
  if (p == NULL) FAIL(job, "thread %d: compile: %s", job->index, q_error());
  const float x[3] = {0.0f, 1.0f, -2.0f};
  const size_t shape[1] = {3};
  const Tensor input = {x, shape, 1};
  OutputTensors outs = q_exec(p, &input, 1);
  int ok = outs.count == 1 && outs.tensors[0].len == 3;
  for (int k = 0; ok && k < 3; ++k) {
    ok = near(outs.tensors[0].data[k], job->index % 2 == 0 ? -x[k] : expf(x[k]));
  }
  q_outputs_free(outs.tensors, outs.count);
  q_program_free(p);
  if (!ok) FAIL(job, "thread %d: own program gave wrong values", job->index);
}

static void* run(void* arg) {
  Job* job = arg;
  pthread_barrier_wait(job->shared->start);
  device_memory(job);
  for (int round = 0; round < ROUNDS && job->failure[0] == '\0'; ++round) {
    own_error(job, round);
    if (job->failure[0] == '\0') front_end(job);
    if (job->failure[0] == '\0') run_shared(job, round);
    if (job->failure[0] == '\0') cuda_compile(job);
  }
  if (job->failure[0] == '\0') own_program(job);
  if (job->failure[0] == '\0') own_error(job, ROUNDS - 1);
  return NULL;
}

/* The files in `dir` whose names start with `prefix` and end with `suffix`. */
static int count_files(const char* dir, const char* prefix, const char* suffix) {
  DIR* d = opendir(dir);
  if (d == NULL) return -1;
  int n = 0;
  for (struct dirent* e = readdir(d); e != NULL; e = readdir(d)) {
    const size_t len = strlen(e->d_name);
    if (strncmp(e->d_name, prefix, strlen(prefix)) == 0 && len >= strlen(suffix) &&
        strcmp(e->d_name + len - strlen(suffix), suffix) == 0)
      ++n;
  }
  closedir(d);
  return n;
}

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return -1;
  fputs(text, f);
  return fclose(f);
}

/* The stand-in for nvcc: the device runtime's source (it defines
 * q_cuda_tensor_alloc) becomes the host-memory stub; anything else fails.
 * Its ninth argument is the output path. */
static int install_stand_in(const char* dir) {
  char stub[512];
  char script[512];
  char body[2048];
  snprintf(stub, sizeof stub, "%s/stub.c", dir);
  snprintf(script, sizeof script, "%s/nvcc", dir);
  if (write_file(stub,
                 "#include <stdlib.h>\n#include <string.h>\n"
                 "float* q_cuda_tensor_alloc(size_t n) { return malloc(n * 4); }\n"
                 "void q_cuda_tensor_free(float* p) { free(p); }\n"
                 "void q_cuda_tensor_copy_from_host(float* d, const float* s, size_t n)"
                 " { memcpy(d, s, n * 4); }\n"
                 "void q_cuda_tensor_copy_to_host(float* d, const float* s, size_t n)"
                 " { memcpy(d, s, n * 4); }\n"
                 "void q_cuda_tensor_copy(float* d, const float* s, size_t n)"
                 " { memcpy(d, s, n * 4); }\n") != 0)
    return -1;
  snprintf(body, sizeof body,
           "#!/bin/sh\ngrep -q q_cuda_tensor_alloc \"$7\" || exit 1\n"
           "exec cc -shared -fPIC %s -o \"$9\"\n",
           stub);
  if (write_file(script, body) != 0 || chmod(script, 0700) != 0) return -1;
  return setenv("QUARN_NVCC", script, 1);
}

int main(void) {
  char dir[] = "/tmp/quarn_concurrency_mixed_XXXXXX";
  char tmp[64];
  if (mkdtemp(dir) == NULL) return perror("temporary directory"), 1;
  snprintf(tmp, sizeof tmp, "%s/tmp", dir);
  /* The environment is set before any thread starts: setenv is not safe
   * beside the library's getenv. */
  if (mkdir(tmp, 0700) != 0 || setenv("TMPDIR", tmp, 1) != 0 || install_stand_in(dir) != 0)
    return perror("setup"), 1;

  Shared shared;
  memset(&shared, 0, sizeof shared);
  for (size_t k = 0; k <= SOURCE_COUNT; ++k) {
    QComponent* c = k < SOURCE_COUNT ? q_parse(SOURCES[k]) : combined();
    shared.cpu[k] = render(c, Cpu);
    shared.cuda[k] = render(c, Cuda);
    q_component_free(c);
  }
  /* Rendering failures leave messages; the threads' checks start clean. */
  if (strncmp(shared.cpu[SOURCE_COUNT], "error: ", 7) == 0) {
    fprintf(stderr, "combined component: %s\n", shared.cpu[SOURCE_COUNT]);
    return 1;
  }
  QComponent* rows = q_parse("ij ~ i");
  shared.shared = q_compile(rows, Cpu);
  q_component_free(rows);
  if (shared.shared == NULL) return fprintf(stderr, "compile: %s\n", q_error()), 1;

  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, THREADS);
  shared.start = &start;
  Job jobs[THREADS];
  pthread_t threads[THREADS];
  for (int t = 0; t < THREADS; ++t) {
    jobs[t].index = t;
    jobs[t].shared = &shared;
    jobs[t].failure[0] = '\0';
    pthread_create(&threads[t], NULL, run, &jobs[t]);
  }
  for (int t = 0; t < THREADS; ++t) pthread_join(threads[t], NULL);

  int failures = 0;
  for (int t = 0; t < THREADS; ++t) {
    if (jobs[t].failure[0] != '\0') {
      fprintf(stderr, "%s\n", jobs[t].failure);
      ++failures;
    }
  }
  q_program_free(shared.shared);
  for (size_t k = 0; k <= SOURCE_COUNT; ++k) {
    free(shared.cpu[k]);
    free(shared.cuda[k]);
  }
  /* Left behind: the one device runtime that was kept, nothing else. */
  const int runtimes = count_files(tmp, "quarn_cuda_", ".so");
  const int all = count_files(tmp, "", "") - 2; /* less . and .. */
  if (runtimes != 1 || all != 1) {
    fprintf(stderr, "%d device runtimes among %d files left in the temporary directory\n", runtimes,
            all);
    ++failures;
  }
  pthread_barrier_destroy(&start);
  /* The kept runtime stays loaded; its file can go with the directory. */
  char command[256];
  snprintf(command, sizeof command, "rm -rf %s", dir);
  if (system(command) != 0) ++failures;
  printf("%d threads x %d rounds: %s\n", THREADS, ROUNDS, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
