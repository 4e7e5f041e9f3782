/*
 * Tests the CPU backend, which builds C source with the system cc into a shared object under
 * TMPDIR, loads it and exposes its count, ranks, shapes and exec entry points as callables on a
 * Program. The CpuBackend fixture gives every test a fresh root directory whose tmp subdirectory
 * is set as TMPDIR, and fake_cc can put a scripted cc first on PATH so that compiler failures can
 * be produced on demand. Most tests check which files remain in tmp after each outcome: nothing
 * after a successful load or a failing compiler, the .so when an entry point is missing, and the
 * .c when no cc can be started.
 */
#include "backends/cpu.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/c/render.h"
#include "component/build.h"
#include "front/parser.h"
#include "support/module_builder.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using q_core::backends::Device;
using q_core::backends::Program;
using q_core::backends::Tensor;
using q_core::backends::TensorMut;
using q_core::backends::cpu::compile_c_source;

// Only file names are collected, so a test can compare them with patterns or check that the
// directory is empty; std::filesystem throws if the directory does not exist.
std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Every test builds in its own empty TMPDIR.
class CpuBackend : public ::testing::Test {
 protected:
  CpuBackend() {
    std::string pattern = (fs::temp_directory_path() / "quarn_cpu_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of pattern is passed,
    // and returns that same buffer as the new directory's path.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directory(tmp());
    // TMPDIR is set only after tmp exists, so every build of the test writes into an existing,
    // empty directory.
    tmpdir_.emplace("TMPDIR", tmp().string());
  }
  ~CpuBackend() override {
    // The previous TMPDIR is restored before the tree is deleted, so nothing run after the test
    // looks into the removed directory.
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  fs::path tmp() const { return root_ / "tmp"; }

  // A directory holding only an executable script named cc.
  fs::path fake_cc(const std::string& script) const {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "cc") << "#!/bin/sh\n" << script << "\n";
    // owner_all gives the owner read, write and execute, which the shell needs to run the script
    // as cc through PATH.
    fs::permissions(bin / "cc", fs::perms::owner_all);
    return bin;
  }

  fs::path root_;
  std::optional<ScopedEnv> tmpdir_;
};

std::string row_sums_source() {
  return compiler::backends::c::render(quarn_test::module_builder::row_sums_of_squares_module());
}

// Runs the row-sums program on a rows x cols matrix and compares with sums
// computed here.
void check_row_sums(const Program& program, std::size_t rows, std::size_t cols) {
  // Each entry point is a callable, hence the double call; the row-sums module has exactly one
  // output, and its rank is 1.
  ASSERT_EQ(program.count()(), 1u);
  std::size_t rank = 0;
  program.ranks()(&rank);
  ASSERT_EQ(rank, 1u);

  std::vector<float> data(rows * cols);
  // The inputs run from -2 in steps of 0.25: k = 8 gives 0 and k = 9 gives 0.25, so rows mix
  // negative, zero and positive values.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = 0.25f * static_cast<float>(k) - 2.0f;
  const std::size_t shape[] = {rows, cols};
  const Tensor input{data.data(), shape, 2};

  // The output extent starts at 0, so the later equality check proves that shapes() wrote rows
  // into it.
  std::size_t out_shape[1] = {0};
  std::size_t* shapes[] = {out_shape};
  program.shapes()(&input, shapes);
  ASSERT_EQ(out_shape[0], rows);

  std::vector<float> out(rows, -1.0f);
  TensorMut output{out.data(), out_shape, 1};
  program.exec()(&input, &output);
  for (std::size_t i = 0; i < rows; ++i) {
    float expected = 0;
    for (std::size_t j = 0; j < cols; ++j) expected += data[i * cols + j] * data[i * cols + j];
    // The tolerance is relative to the expected sum, so a row whose sum is exactly 0 must come out
    // exactly 0.
    EXPECT_NEAR(out[i], expected, 1e-4f * std::abs(expected)) << "row " << i;
  }
}

TEST_F(CpuBackend, BuildsLoadsAndRunsWithoutLeavingAFile) {
  std::optional<Program> program;
  {
    // The inner scope destroys the moved-from result before any check, so the tests below rely
    // only on the Program held in the optional.
    auto built = compile_c_source(row_sums_source());
    ASSERT_TRUE(built.has_value()) << built.error();
    program.emplace(std::move(*built));
  }
  EXPECT_EQ(program->device(), Device::Cpu);
  // The shared object, named from the clock, is gone once loaded: a process
  // killed now leaves nothing behind.
  EXPECT_TRUE(std::regex_match(fs::path(program->path()).filename().string(),
                               std::regex("quarn_[1-9][0-9]*\\.so")))
      << program->path();
  EXPECT_EQ(fs::path(program->path()).parent_path(), tmp());
  EXPECT_TRUE(file_names(tmp()).empty());

  check_row_sums(*program, 3, 5);  // 5 columns: the split by 4 leaves a guarded remainder
  check_row_sums(*program, 2, 8);
  check_row_sums(*program, 1, 1);

  // A moved Program must still run, and destroying the last owner must leave tmp as empty as it
  // was after loading.
  Program moved = std::move(*program);
  program.reset();
  check_row_sums(moved, 4, 3);
  { Program gone = std::move(moved); }
  EXPECT_TRUE(file_names(tmp()).empty());
}

TEST_F(CpuBackend, ConcurrentBuildsAreIndependent) {
  constexpr int kThreads = 4;
  std::vector<std::string> paths(kThreads);
  std::vector<std::thread> threads;
  const std::string source = row_sums_source();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto program = compile_c_source(source);
      ASSERT_TRUE(program.has_value()) << program.error();
      paths[t] = program->path();
      check_row_sums(*program, 2 + t, 3 + 2 * t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four distinct paths show that concurrent builds never share a clock-derived name.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(),
            static_cast<std::size_t>(kThreads));
  EXPECT_TRUE(file_names(tmp()).empty());
}

TEST_F(CpuBackend, MissingEntryPointLeavesTheSharedObject) {
  std::string source = row_sums_source();
  const std::size_t at = source.find("void shapes(");
  ASSERT_NE(at, std::string::npos);
  // "void shapes(" is 12 characters; renaming it keeps the C valid but drops the symbol, so
  // loading fails after the .so was written.
  source.replace(at, 12, "void shapez(");
  const auto program = compile_c_source(source);
  ASSERT_FALSE(program.has_value());
  EXPECT_TRUE(program.error().ends_with(".so: undefined symbol: shapes")) << program.error();
  const std::set<std::string> names = file_names(tmp());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->ends_with(".so"));
}

TEST_F(CpuBackend, FailingCompilerRemovesTheSource) {
  const fs::path args = root_ / "args";
  // The script writes each argument on its own line into args, then exits with status 3.
  const ScopedEnv path("PATH",
                       fake_cc("printf '%s\\n' \"$@\" > " + args.string() + "\nexit 3").string());
  const auto program = compile_c_source("int x;\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), "cc failed with status exit status: 3");
  EXPECT_TRUE(file_names(tmp()).empty());

  // The exact command line: flags, source, output, math library.
  std::ifstream in(args);
  const std::string recorded(std::istreambuf_iterator<char>(in), {});
  // The back-reference \1 requires the .c and .so names to carry the same number.
  const std::regex expected("-O3\n-shared\n-fPIC\n" + tmp().string() + "/quarn_([0-9]+)\\.c\n-o\n" +
                            tmp().string() + "/quarn_\\1\\.so\n-lm\n");
  EXPECT_TRUE(std::regex_match(recorded, expected)) << recorded;
}

TEST_F(CpuBackend, CompilerKilledBySignal) {
  // $$ is the script's own shell, so cc ends by SIGTERM (15) instead of by an exit status.
  const ScopedEnv path("PATH", fake_cc("kill -TERM $$").string());
  const auto program = compile_c_source("int x;\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), "cc failed with status signal: 15 (SIGTERM)");
  EXPECT_TRUE(file_names(tmp()).empty());
}

TEST_F(CpuBackend, SharedObjectReplacedByALinkIsNotLoaded) {
  // A stand-in for cc that leaves a link where the shared object belongs.
  const fs::path elsewhere = root_ / "elsewhere.so";
  // "$6" is the sixth argument, the output path after -O3, -shared, -fPIC, the source and -o; the
  // original PATH is appended so that ln can be found.
  const std::string bin = fake_cc("ln -s " + elsewhere.string() + " \"$6\"").string();
  const ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  const auto program = compile_c_source("int x;\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_TRUE(std::regex_match(
      program.error(),
      std::regex("shared object path " + tmp().string() + "/quarn_[0-9]+\\.so is a symbolic link")))
      << program.error();
}

TEST_F(CpuBackend, MissingCompilerKeepsTheSource) {
  fs::create_directory(root_ / "empty");
  const ScopedEnv path("PATH", (root_ / "empty").string());
  const auto program = compile_c_source("int x;\n");
  ASSERT_FALSE(program.has_value());
  // When cc cannot be started at all, the source file is left in tmp.
  EXPECT_EQ(program.error(), "No such file or directory (os error 2)");
  const std::set<std::string> names = file_names(tmp());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("quarn_[1-9][0-9]*\\.c")))
      << *names.begin();
}

TEST_F(CpuBackend, UnwritableTemporaryDirectory) {
  const ScopedEnv dir("TMPDIR", (root_ / "missing").string());
  const auto program = compile_c_source("int x;\n");
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), "No such file or directory (os error 2)");
}

}  // namespace

namespace {

// The generated code's own allocation, reached without the library's check
// of what a run needs (as when memory goes to others between that check and
// the run): a failure is reported on standard error and the process aborts,
// where the code used to write through the null pointer malloc returned.
TEST_F(CpuBackend, GeneratedAllocationThatFailsReportsAndAborts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  auto part = [](const char* text) { return *compiler::front::parser::parse_component(text); };
  auto program = q_core::backends::cpu::compile(
      compiler::component::build::chain(part("i * j ~ ij"), part("ij ~ i")));
  ASSERT_TRUE(program.has_value()) << program.error();
  // 2^15 x 2^15 floats of intermediate: 4 GiB, under a 1 GiB limit.
  const std::size_t n = std::size_t{1} << 15;
  std::vector<float> x(n, 1.0f), out(n, 0.0f);
  const std::size_t shape[1] = {n};
  const Tensor inputs[2] = {{x.data(), shape, 1}, {x.data(), shape, 1}};
  TensorMut outputs[1] = {{out.data(), shape, 1}};
  auto run_limited = [&] {
    // The address-space limit is 2^30 bytes for both the soft and the hard limit; EXPECT_DEATH
    // runs this in a child process, so the test process keeps its own limit.
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    // Exit codes 3 and 4 mark a limit that could not be set and an exec that returned; neither
    // prints the expected message, so either one fails the check.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    program->exec()(inputs, outputs);
    std::_Exit(4);
  };
  EXPECT_DEATH(run_limited(), "quarn: cannot allocate 4294967296 bytes for an intermediate");
#endif
}

}  // namespace
