// The CUDA backend's build step and device runtime without a GPU: fake
// compilers (shell scripts named by QUARN_NVCC) record their arguments,
// fail, or build a host-memory stand-in for the support library, so that
// the arguments, the messages and the once-only runtime can be observed.
#include "backends/cuda.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarn.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace cuda = q_core::backends::cuda;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets an empty TMPDIR and a directory for its scripts; `calls`
// counts the lines the scripts append to it.
class CudaBackend : public ::testing::Test {
 protected:
  CudaBackend()
      : dir_(fs::path(::testing::TempDir()) /
             ("quarn_cuda_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        tmp_(dir_ / "tmp"),
        env_("TMPDIR", tmp_.string()) {
    fs::remove_all(dir_);
    fs::create_directories(tmp_);
  }
  ~CudaBackend() override { fs::remove_all(dir_); }

  // A compiler script: records its arguments one per line (a line "--"
  // after each call), then runs `body`.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " << log() << "; done\n"
                        << "echo -- >> " << log() << "\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  fs::path log() const { return dir_ / "calls.log"; }

  // How many times a script ran.
  std::size_t calls() const {
    std::istringstream lines(read_file(log()));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "--";
    return n;
  }

  fs::path dir_;
  fs::path tmp_;
  ScopedEnv env_;
};

TEST_F(CudaBackend, StartsNvccUnlessQuarnNvccIsSet) {
  {
    ScopedEnv unset("QUARN_NVCC", std::nullopt);
    EXPECT_EQ(cuda::compiler_program(), "nvcc");
  }
  ScopedEnv set("QUARN_NVCC", "/opt/x/nvcc");
  EXPECT_EQ(cuda::compiler_program(), "/opt/x/nvcc");
}

TEST_F(CudaBackend, PassesTheNineArguments) {
  ScopedEnv nvcc("QUARN_NVCC", script("nvcc", "exit 0"));
  auto path = cuda::build("int x;\n");
  ASSERT_TRUE(path.has_value()) << path.error();
  std::istringstream lines(read_file(log()));
  std::vector<std::string> args;
  for (std::string line; std::getline(lines, line) && line != "--";) args.push_back(line);
  ASSERT_EQ(args.size(), 9u);
  const std::vector<std::string> fixed = {
      "-O3", "-shared", "-Xcompiler", "-fPIC", "--diag-suppress=177", "--cudart=shared"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6), fixed);
  const fs::path source = args[6];
  EXPECT_EQ(source.parent_path(), tmp_);
  EXPECT_TRUE(source.filename().string().starts_with("quarn_cuda_"));
  EXPECT_EQ(source.extension(), ".cu");
  EXPECT_EQ(args[7], "-o");
  EXPECT_EQ(args[8], *path);
  EXPECT_EQ(fs::path(*path).replace_extension(".cu"), source);
  EXPECT_FALSE(fs::exists(source)) << "the source is removed after the build";
}

TEST_F(CudaBackend, ReportsCompilerFailures) {
  {
    ScopedEnv nvcc("QUARN_NVCC", script("nvcc", "exit 3"));
    auto path = cuda::build("int x;\n");
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), "nvcc failed with status exit status: 3");
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the source is removed";
  }
  ScopedEnv missing("QUARN_NVCC", (dir_ / "no-such-nvcc").string());
  auto path = cuda::build("int x;\n");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::is_empty(tmp_)) << "the source stays when the compiler cannot start";
}

// The device runtime is built on every attempt while building fails, and
// never again once it succeeded. The stand-in support library keeps its
// buffers in host memory, so the memory exports can run here. This is the
// only test of the binary that touches the process-wide runtime.
TEST_F(CudaBackend, BuildsTheRuntimeOnceItSucceeds) {
  {
    ScopedEnv nvcc("QUARN_NVCC", script("failing-nvcc", "exit 1"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(q_alloc(Cuda, 4), nullptr);
      EXPECT_STREQ(q_error(), "nvcc failed with status exit status: 1");
    }
    float host[2] = {1, 2};
    EXPECT_EQ(q_copy(Cuda, host, Cpu, host, 2), -1);
    q_free(Cuda, host);  // nothing is released while there is no runtime
    EXPECT_STREQ(q_error(), "nvcc failed with status exit status: 1");
    EXPECT_EQ(calls(), 4u);
  }

  const fs::path stub = dir_ / "stub.c";
  std::ofstream(stub) << "#include <stdlib.h>\n#include <string.h>\n"
                         "float* q_cuda_tensor_alloc(size_t n) { return malloc(n * 4); }\n"
                         "void q_cuda_tensor_free(float* p) { free(p); }\n"
                         "void q_cuda_tensor_copy_from_host(float* d, const float* s, size_t n)"
                         " { memcpy(d, s, n * 4); }\n"
                         "void q_cuda_tensor_copy_to_host(float* d, const float* s, size_t n)"
                         " { memcpy(d, s, n * 4); }\n"
                         "void q_cuda_tensor_copy(float* d, const float* s, size_t n)"
                         " { memcpy(d, s, n * 4); }\n";
  ScopedEnv nvcc("QUARN_NVCC",
                 script("stub-nvcc", "exec cc -shared -fPIC " + stub.string() + " -o \"$9\""));
  float* a = q_alloc(Cuda, 3);
  ASSERT_NE(a, nullptr) << q_error();
  float* b = q_alloc(Cuda, 3);
  float* empty = q_alloc(Cuda, 0);
  EXPECT_NE(empty, nullptr) << "an empty allocation still gives a pointer";
  EXPECT_EQ(q_alloc(Cuda, std::size_t{1} << 62), nullptr);
  EXPECT_STREQ(q_error(), "allocation size overflow");

  const float in[3] = {1.5f, -2.0f, 4.0f};
  float out[3] = {};
  ASSERT_EQ(q_copy(Cuda, a, Cpu, in, 3), 0);
  ASSERT_EQ(q_copy(Cuda, b, Cuda, a, 3), 0);
  ASSERT_EQ(q_copy(Cpu, out, Cuda, b, 3), 0);
  EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(in, in + 3));
  q_free(Cuda, a);
  q_free(Cuda, b);
  q_free(Cuda, empty);
  EXPECT_EQ(calls(), 5u) << "built once after the failures";

  ScopedEnv broken("QUARN_NVCC", script("failing-again", "exit 1"));
  float* c = q_alloc(Cuda, 1);
  EXPECT_NE(c, nullptr);
  q_free(Cuda, c);
  EXPECT_EQ(calls(), 5u) << "never rebuilt once built";
}

}  // namespace
