// The compile cache end to end through the C interface: hits run no
// compiler, keys keep apart what differs, damaged entries are rebuilt and
// never loaded as they are, unsafe directories are not used, threads and
// processes share one directory, and a directory that refuses writes only
// means nothing is stored. Every test works in its own temporary
// directories, with `cc` on PATH a wrapper that counts the builds.
#include "backends/cache.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace cache = q_core::backends::cache;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which is
// what lets builds() report 0 before any build has written its log.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's contents outright, so damaging an entry never leaves the old bytes behind a
// shorter write.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Counts only names ending in .so, so temporary files in the directory are not taken for entries;
// the error_code form gives an empty set for a missing directory instead of throwing.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(dir, error))
    if (item.path().extension() == ".so") names.insert(item.path().filename());
  return names;
}

// Unlike entries(), counts every name, temporaries included; a path that is not an openable
// directory (missing, or a plain file) gives 0.
std::size_t file_count(const fs::path& dir) {
  std::error_code error;
  const auto it = fs::directory_iterator(dir, error);
  return error ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

// A row-sum program, `ij ~ i`, with the summed axis split by `factor` (0:
// not split): each factor gives other C text and the same results.
std::string row_sums(int factor) {
  // For example factor 4 gives "ij ~ i | j:4 |"; the tests use these as distinct programs that
  // must each sum to the same values.
  return factor == 0 ? "ij ~ i" : "ij ~ i | j:" + std::to_string(factor) + " |";
}

QProgram* compile(const std::string& source, const std::optional<fs::path>& dir,
                  Device device = Cpu) {
  QComponent* component = q_parse(source.c_str());
  if (component == nullptr) return nullptr;
  // Kept in a local so the pointer stored in cache_dir stays valid through q_compile_with; nullopt
  // gives a null cache_dir, leaving the choice to QUARN_CACHE_DIR, while an empty path passes an
  // empty string.
  const std::string text = dir ? dir->string() : std::string();
  QOptions options{};
  options.size = sizeof options;
  options.cache_dir = dir ? text.c_str() : nullptr;
  QProgram* program = q_compile_with(component, device, &options);
  // The component is freed whether or not the compile succeeded, so callers only ever own the
  // returned program.
  q_component_free(component);
  return program;
}

// Whether `program` sums the rows of a 2 x 30 matrix right.
bool sums_rows(const QProgram* program) {
  // Values cycle 0..6, so row 0 sums to 4 * 21 + 0 + 1 = 85 and row 1, starting at 30 % 7 = 2,
  // sums to 84 + 2 + 3 = 89; all are small integers, so the float sums compare exactly.
  std::vector<float> data(60);
  for (int k = 0; k < 60; ++k) data[k] = static_cast<float>(k % 7);
  const size_t shape[2] = {2, 30};
  const Tensor input{data.data(), shape, 2};
  // Starts at -1 so an output the program never writes cannot match the expected sums.
  std::vector<float> out(2, -1);
  const size_t out_shape[1] = {2};
  TensorMut output{out.data(), out_shape, 1};
  if (q_exec_into(program, &input, 1, &output, 1) != 0) return false;
  float want[2] = {0, 0};
  for (int k = 0; k < 60; ++k) want[k / 30] += data[k];
  return out[0] == want[0] && out[1] == want[1];
}

// Compiles and checks `source`; the program is freed again.
::testing::AssertionResult compiles_right(const std::string& source,
                                          const std::optional<fs::path>& dir) {
  QProgram* program = compile(source, dir);
  // Failure carries q_error() so a compile that fails explains itself in the test log.
  if (program == nullptr) return ::testing::AssertionFailure() << q_error();
  const bool right = sums_rows(program);
  q_program_free(program);
  if (!right) return ::testing::AssertionFailure() << source << " computes wrong sums";
  return ::testing::AssertionSuccess();
}

class Cache : public ::testing::Test {
 protected:
  Cache() {
    std::string pattern = (fs::temp_directory_path() / "quarn_cache_test_XXXXXX").string();
    // mkdtemp fills in the X's with a unique name and creates the directory, so concurrent test
    // runs never share a root.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "tmp");
    // TMPDIR points into the root so the per-program files can be counted; the cache variables are
    // cleared so the host's own settings cannot change what the tests see.
    tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
    env_dir_.emplace("QUARN_CACHE_DIR", std::nullopt);
    max_size_.emplace("QUARN_CACHE_MAX_SIZE", std::nullopt);
    // The counting wrapper goes first on PATH so every `cc` the library starts is logged.
    path_.emplace("PATH", counting_cc("bin").string() + ":" + std::getenv("PATH"));
  }
  ~Cache() override {
    // The environment is restored before the files are removed; env_dir_ and max_size_ are
    // restored afterwards as members are destroyed.
    path_.reset();
    tmpdir_.reset();
    std::error_code error;
    // The error_code form keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(root_, error);
  }

  // A directory `name` with a `cc` that logs each build to its own file,
  // then runs the system's cc.
  fs::path counting_cc(const std::string& name) const {
    const fs::path bin = root_ / name;
    fs::create_directories(bin);
    // Only calls whose arguments include " -shared " as a word are logged, so other cc calls are
    // not counted as builds; the real compiler is named by absolute path so the wrapper never
    // finds itself again on PATH.
    std::ofstream(bin / "cc") << "#!/bin/sh\ncase \" $* \" in *\" -shared \"*) echo >>\""
                              << (bin / "builds").string()
                              << "\" ;; esac\nexec /usr/bin/cc \"$@\"\n";
    fs::permissions(bin / "cc", fs::perms::owner_all);
    return bin;
  }

  // How many builds the cc of `name` ran.
  std::size_t builds(const std::string& name = "bin") const {
    // Each logged build is one newline, so the count is the number of lines.
    const std::string log = read_file(root_ / name / "builds");
    return static_cast<std::size_t>(std::ranges::count(log, '\n'));
  }

  fs::path root_;
  // Held in optionals so they can be set once root_ exists and be reset in a chosen order in the
  // destructor.
  std::optional<ScopedEnv> tmpdir_, env_dir_, max_size_, path_;
};

TEST_F(Cache, SecondCompileIsAHitThatRunsNoCompiler) {
  const fs::path dir = root_ / "cache";
  QProgram* first = compile("ij ~ i", dir);
  ASSERT_NE(first, nullptr) << q_error();
  EXPECT_EQ(builds(), 1u);
  ASSERT_EQ(entries(dir).size(), 1u);
  // The created cache directory must be exactly owner rwx (0700), nothing more.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  QProgram* second = compile("ij ~ i", dir);
  ASSERT_NE(second, nullptr) << q_error();
  // Still one build: the second compile was served from the entry.
  EXPECT_EQ(builds(), 1u);
  EXPECT_TRUE(sums_rows(first));
  EXPECT_TRUE(sums_rows(second));
  // Each program's own file is removed once it is loaded; the entry stays,
  // and freeing a program leaves it.
  EXPECT_EQ(file_count(root_ / "tmp"), 0u);
  q_program_free(second);
  EXPECT_EQ(entries(dir).size(), 1u);
  q_program_free(first);
  EXPECT_EQ(file_count(root_ / "tmp"), 0u);

  // Another program misses; QUARN_CACHE_DIR serves plain q_compile.
  EXPECT_TRUE(compiles_right("ij ~ i | j:4 |", dir));
  // The split program has other text and so another key: it builds and adds a second entry.
  EXPECT_EQ(builds(), 2u);
  EXPECT_EQ(entries(dir).size(), 2u);
  const ScopedEnv env("QUARN_CACHE_DIR", dir.string());
  EXPECT_TRUE(compiles_right("ij ~ i", std::nullopt));
  // Null cache_dir with QUARN_CACHE_DIR set finds the existing entry, so no build.
  EXPECT_EQ(builds(), 2u);
  // An empty cache_dir turns the cache off even where QUARN_CACHE_DIR names
  // one: the compile builds.
  EXPECT_TRUE(compiles_right("ij ~ i", fs::path()));
  EXPECT_EQ(builds(), 3u);
  // Without either there is no cache: every compile builds.
  const ScopedEnv off("QUARN_CACHE_DIR", "");
  EXPECT_TRUE(compiles_right("ij ~ i", std::nullopt));
  EXPECT_EQ(builds(), 4u);
}

TEST_F(Cache, KeysDifferWhereTheObjectMay) {
  // "<source>" and "<object>" are plain argument strings here; the key is computed without running
  // a build.
  const cache::Recipe base{.device = q_core::backends::Device::Cpu,
                           .compiler = "cc",
                           .arguments = {"-O3", "-shared", "<source>", "-o", "<object>"},
                           .text = "int x;\n",
                           .file_prefix = "quarn_"};
  const auto base_key = cache::key(base);
  ASSERT_TRUE(base_key);
  // The key must be deterministic: computing it twice for one recipe gives equal results.
  EXPECT_EQ(cache::key(base), base_key) << "the same build, the same key";

  struct Variant {
    const char* name;
    std::function<void(cache::Recipe&)> change;
    std::optional<std::pair<const char*, std::string>> env = std::nullopt;
  };
  const std::string other_text = "int y;\n";
  const fs::path other_cc = counting_cc("other") / "cc";
  // Each variant changes one thing from the base; each must give a key unlike the base and unlike
  // every earlier variant.
  const std::vector<Variant> variants = {
      {"text", [&](cache::Recipe& r) { r.text = other_text; }},
      {"a flag", [](cache::Recipe& r) { r.arguments[0] = "-O2"; }},
      {"one more flag", [](cache::Recipe& r) { r.arguments.push_back("-lm"); }},
      {"flags split differently",
       [](cache::Recipe& r) {
         // Same characters as "-O3" "-shared" but one argument fewer: a key that merely joined the
         // arguments would collide here.
         r.arguments[0] = "-O3 -shared";
         r.arguments.erase(r.arguments.begin() + 1);
       }},
      {"the host CPU's flag", [](cache::Recipe& r) { r.arguments.push_back("-march=native"); }},
      {"device", [](cache::Recipe& r) { r.device = q_core::backends::Device::Cuda; }},
      {"compiler named otherwise", [](cache::Recipe& r) { r.compiler = "/usr/bin/cc"; }},
      {"another compiler file", [&](cache::Recipe& r) { r.compiler = other_cc.string(); }},
      {"flags from the environment", [](cache::Recipe&) {}, std::pair{"CPATH", "/nowhere"}},
  };
  // Seeded with the base key, so insert() returning false means a variant collided with the base
  // or an earlier variant.
  std::set<std::string> keys = {*base_key};
  for (const Variant& variant : variants) {
    cache::Recipe recipe = base;
    variant.change(recipe);
    std::optional<ScopedEnv> env;
    // The variable is set only for this iteration's key(), and restored when the optional goes out
    // of scope; the CPATH case changes nothing in the recipe itself.
    if (variant.env) env.emplace(variant.env->first, variant.env->second);
    const auto key = cache::key(recipe);
    ASSERT_TRUE(key) << variant.name;
    EXPECT_TRUE(keys.insert(*key).second) << variant.name << " shares a key";
  }
  // A compiler that cannot be found gives no key: the build then fails as
  // it would without the cache.
  cache::Recipe missing = base;
  missing.compiler = "quarn-no-such-compiler";
  EXPECT_FALSE(cache::key(missing));

  // End to end: the same text through another cc is another entry.
  const fs::path dir = root_ / "cache";
  EXPECT_TRUE(compiles_right("ij ~ i", dir));
  // The other wrapper now shadows the first, so the same source is built by a different cc file.
  const ScopedEnv path("PATH", counting_cc("other").string() + ":" + std::getenv("PATH"));
  EXPECT_TRUE(compiles_right("ij ~ i", dir));
  // One build by the new cc and two entries: the first cc's entry was not reused.
  EXPECT_EQ(builds("other"), 1u);
  EXPECT_EQ(entries(dir).size(), 2u);
}

// The one entry of `dir`.
fs::path only_entry(const fs::path& dir) {
  const auto names = entries(dir);
  // An empty path unless the directory holds exactly one entry, which the callers assert against.
  return names.size() == 1 ? dir / *names.begin() : fs::path();
}

// A shared object built by cc from `source`.
std::string object_from(const fs::path& work, const std::string& source) {
  write_file(work / "plant.c", source);
  // Calls /usr/bin/cc directly, bypassing the counting wrapper, so planting objects adds nothing
  // to builds(); an empty return means the build failed.
  const std::string command = "/usr/bin/cc -shared -fPIC -o '" + (work / "plant.so").string() +
                              "' '" + (work / "plant.c").string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return read_file(work / "plant.so");
}

TEST_F(Cache, DamagedEntriesAreRebuiltNeverLoaded) {
  const fs::path dir = root_ / "cache";
  const fs::path marker = root_ / "loaded";
  // An object that, once loaded, leaves a marker file behind.
  const std::string intruder =
      object_from(root_,
                  "#include <stdio.h>\n__attribute__((constructor)) static void mark(void) "
                  "{ fclose(fopen(\"" +
                      marker.string() + "\", \"w\")); }\n");
  // A valid shared object that lacks whatever symbols a compiled program exports.
  const std::string no_entry_points = object_from(root_, "int count;\n");
  ASSERT_FALSE(intruder.empty());
  ASSERT_FALSE(no_entry_points.empty());
  const fs::path elsewhere = root_ / "elsewhere.so";

  using Damage = std::function<void(const fs::path& entry, const std::string& key)>;
  const std::vector<std::pair<const char*, Damage>> cases = {
      {"truncated",
       [](const fs::path& e, const std::string&) { fs::resize_file(e, fs::file_size(e) / 2); }},
      {"empty", [](const fs::path& e, const std::string&) { fs::resize_file(e, 0); }},
      {"a byte of the object changed",
       [](const fs::path& e, const std::string&) {
         std::string bytes = read_file(e);
         // Flips one bit (0x20) a third of the way in, leaving the size unchanged.
         bytes[bytes.size() / 3] ^= 0x20;
         write_file(e, bytes);
       }},
      {"another object under the old checksum",
       [&](const fs::path& e, const std::string& key) {
         // A trailer that fits the intruder in all but its checksum, which
         // is the old object's (the checksum leads the trailer).
         const std::string sound = cache::entry_bytes(key, intruder);
         const std::string old = read_file(e);
         // The trailer's length is the entry size of an empty object; with an old entry of length
         // L and trailer T, old.substr(L - T, 32) is the old checksum, spliced in right after the
         // intruder's bytes.
         const std::size_t trailer = cache::entry_bytes(key, "").size();
         write_file(e, sound.substr(0, intruder.size()) + old.substr(old.size() - trailer, 32) +
                           sound.substr(intruder.size() + 32));
       }},
      {"an entry of another key",
       [&](const fs::path& e, const std::string&) {
         // A well-formed entry whose key is not the one the file is named by.
         write_file(e, cache::entry_bytes(std::string(64, 'f'), intruder));
       }},
      {"checksum right, not an object",
       [](const fs::path& e, const std::string& key) {
         write_file(e, cache::entry_bytes(key, "no object at all"));
       }},
      {"checksum right, no entry points",
       [&](const fs::path& e, const std::string& key) {
         write_file(e, cache::entry_bytes(key, no_entry_points));
       }},
      {"a symbolic link to an entry",
       [&](const fs::path& e, const std::string& key) {
         // The link's target is a well-formed entry for this key, so only the link itself can be
         // the reason to refuse it.
         write_file(elsewhere, cache::entry_bytes(key, intruder));
         fs::remove(e);
         fs::create_symlink(elsewhere, e);
       }},
      {"writable by others",
       [&](const fs::path& e, const std::string& key) {
         write_file(e, cache::entry_bytes(key, intruder));
         // The entry is sound in content, with mode 0777 the only fault.
         fs::permissions(e, fs::perms::all);
       }},
  };
  // Populates the one entry the cases then damage in turn.
  ASSERT_TRUE(compiles_right("ij ~ i", dir));
  for (const auto& [name, damage] : cases) {
    // Looked up anew each round, since the previous round's rebuild replaced the file.
    const fs::path entry = only_entry(dir);
    ASSERT_FALSE(entry.empty()) << name;
    // The entry's file name without .so is its key, which the damage functions use to write
    // entries that pass the key check.
    damage(entry, entry.stem().string());
    const std::size_t before = builds();
    EXPECT_TRUE(compiles_right("ij ~ i", dir)) << name;
    // Exactly one build: the damaged entry was rejected and rebuilt rather than loaded or skipped.
    EXPECT_EQ(builds(), before + 1) << name << ": not rebuilt";
    EXPECT_FALSE(fs::exists(marker)) << name << ": the damaged entry was loaded";
    EXPECT_FALSE(fs::is_symlink(entry)) << name;
    // The rebuilt entry is sound: the next compile is a hit.
    EXPECT_TRUE(compiles_right("ij ~ i", dir)) << name;
    // No further build, so the rebuilt entry is read back and trusted.
    EXPECT_EQ(builds(), before + 1) << name << ": the rebuilt entry is not used";
  }
}

TEST_F(Cache, UnsafeDirectoriesAreNotUsed) {
  struct Case {
    const char* name;
    // needs_root marks cases that must chown, which only root can do.
    std::function<fs::path()> make;  // returns the directory to name
    const char* reason;
    bool needs_root = false;
  };
  const fs::path real = root_ / "real";
  const std::vector<Case> cases = {
      {"a symbolic link",
       [&] {
         fs::create_directories(real);
         // The link target itself is private, so only the link makes the directory unusable.
         fs::permissions(real, fs::perms::owner_all);
         fs::create_directory_symlink(real, root_ / "link");
         return root_ / "link";
       },
       "it is a symbolic link"},
      {"writable by others",
       [&] {
         fs::create_directories(real);
         fs::permissions(real, fs::perms::all);
         return real;
       },
       "it is writable by other users (mode 0777)"},
      {"owned by another user",
       [&] {
         fs::create_directories(real);
         fs::permissions(real, fs::perms::owner_all);
         // Giving the directory to uid 4321 needs root; the case is skipped otherwise.
         EXPECT_EQ(::chown(real.c_str(), 4321, 4321), 0);
         return real;
       },
       "it is owned by another user (uid 4321)", true},
      {"a file",
       [&] {
         // A regular file where a directory is named; file_count() gives 0 for it.
         write_file(real, "");
         return real;
       },
       "it is not a directory"},
  };
  for (const Case& c : cases) {
    std::error_code error;
    // Clears the previous case's directory, file or link; the error_code form tolerates paths that
    // are absent.
    fs::remove_all(real, error);
    fs::remove(root_ / "link", error);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("skipped %s: needs root to give a directory away\n", c.name);
      continue;
    }
    const fs::path dir = c.make();
    EXPECT_TRUE(compiles_right("ij ~ i", dir)) << c.name;
    // Both compiles succeed and nothing is written, so the cache is neither read nor filled.
    EXPECT_TRUE(compiles_right("ij ~ i", dir)) << c.name;
    EXPECT_EQ(file_count(real), 0u) << c.name << ": the cache wrote into it";
    // Said only when the compile fails.
    const ScopedEnv path("PATH", (root_ / "failing").string() + ":" + std::getenv("PATH"));
    fs::create_directories(root_ / "failing");
    std::ofstream(root_ / "failing" / "cc") << "#!/bin/sh\nexit 1\n";
    fs::permissions(root_ / "failing" / "cc", fs::perms::owner_all);
    EXPECT_EQ(compile("ij ~ i", dir), nullptr) << c.name;
    // The refusal reason is appended to the compiler's error only when compiling fails, so
    // successful compiles stay silent about it.
    EXPECT_EQ(std::string(q_error()), "cc failed with status exit status: 1; compile cache " +
                                          dir.string() + " not used: " + c.reason)
        << c.name;
  }
}

TEST_F(Cache, MissingParentsAreCreatedPrivate) {
  const fs::path dir = root_ / "a" / "b" / "cache";
  EXPECT_TRUE(compiles_right("ij ~ i", dir));
  for (const fs::path& made : {root_ / "a", root_ / "a" / "b", dir})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  EXPECT_EQ(entries(dir).size(), 1u);
}

// Eight threads compile the twenty programs, each in another order, and
// check every result; false when any failed.
bool compile_all_in_threads(const fs::path& dir) {
  // Chars rather than vector<bool>, whose packed bits would make concurrent writes from different
  // threads share bytes.
  std::vector<char> ok(8, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k)
        if (!compiles_right(row_sums((k + 3 * t) % 20 + 2), dir)) ok[t] = 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return std::ranges::all_of(ok, [](char c) { return c != 0; });
}

TEST_F(Cache, ThreadsAndProcessesShareOneDirectory) {
  const fs::path dir = root_ / "cache";
  // The second process starts before any thread does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the test framework's teardown in the child; its result is only the exit status.
  if (child == 0) ::_exit(compile_all_in_threads(dir) ? 0 : 1);
  const bool ours = compile_all_in_threads(dir);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ours);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed";
  EXPECT_EQ(entries(dir).size(), 20u);
  // Twenty names in all, every one an entry, so no temporary file was left in the cache.
  EXPECT_EQ(file_count(dir), 20u) << "temporary files left behind";
  EXPECT_EQ(file_count(root_ / "tmp"), 0u);
}

TEST_F(Cache, LeastRecentlyUsedEntriesAreEvicted) {
  const fs::path dir = root_ / "cache";
  ASSERT_TRUE(compiles_right(row_sums(2), dir));
  const fs::path first = only_entry(dir);
  ASSERT_TRUE(compiles_right(row_sums(3), dir));
  const auto size = fs::file_size(first);
  // With entries of about this size, a limit of 2.5 times one entry (e.g. 10000 gives 25000) holds
  // two entries but not three.
  const ScopedEnv limit("QUARN_CACHE_MAX_SIZE", std::to_string(size * 5 / 2));
  // The first is older, but a hit makes it the most recently used.
  const auto now = fs::file_time_type::clock::now();
  for (const std::string& name : entries(dir))
    fs::last_write_time(dir / name, now - std::chrono::hours(dir / name == first ? 2 : 1));
  // A hit on the first entry makes it the most recently used, leaving the factor-3 entry as the
  // one to evict.
  ASSERT_TRUE(compiles_right(row_sums(2), dir));
  ASSERT_TRUE(compiles_right(row_sums(4), dir));
  const auto left = entries(dir);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(first.filename().string()));
  // Factors 2, 3 and 4 each built once; the hit on factor 2 built nothing.
  EXPECT_EQ(builds(), 3u);
}

// Runs `body` in a child process with a mount namespace of its own, where
// mounting is allowed; skips when it is not.
void in_mount_namespace(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Marking / recursively private keeps the child's mounts from reaching the rest of the system;
    // 77 tells the parent that isolation was not possible.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      ::_exit(77);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 77 becomes a skip rather than a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Cache, DirectoryThatRefusesWritesOnlyStoresNothing) {
  const fs::path dir = root_ / "mnt";
  fs::create_directories(dir);
  in_mount_namespace([&] {
    // Too small for any entry: the disk is full.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) ::_exit(77);
    EXPECT_TRUE(compiles_right("ij ~ i", dir));
    EXPECT_EQ(file_count(dir), 0u) << "a partial entry was left";
    ::umount(dir.c_str());

    // A read-only directory still serves what it holds.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0) ::_exit(1);
    EXPECT_TRUE(compiles_right("ij ~ i", dir));
    // The remount makes the directory read-only after it has received one entry.
    EXPECT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "mode=0700"), 0);
    const std::size_t before = builds();
    EXPECT_TRUE(compiles_right("ij ~ i", dir));
    EXPECT_TRUE(compiles_right("ij ~ i | j:4 |", dir));
    // The hit needs no build; only the new split program builds, and it cannot be stored, so one
    // entry remains.
    EXPECT_EQ(builds(), before + 1);
    EXPECT_EQ(entries(dir).size(), 1u);
  });
}

TEST_F(Cache, GpuProgramsAreCachedTheSameWay) {
  // The stand-in for nvcc, behind a wrapper that counts its builds.
  const fs::path bin = root_ / "nvcc";
  fs::create_directories(bin);
  // Calls with --version are not logged, so only builds are counted.
  std::ofstream(bin / "nvcc") << "#!/bin/sh\n[ \"$1\" = --version ] || echo >>\""
                              << (bin / "builds").string()
                              << "\"\nexec " QUARN_SOURCE_DIR
                                 "/tests/support/cuda_emulation/nvcc \"$@\"\n";
  fs::permissions(bin / "nvcc", fs::perms::owner_all);
  const ScopedEnv nvcc("QUARN_NVCC", (bin / "nvcc").string());
  const fs::path dir = root_ / "cache";
  auto nvcc_builds = [&] { return std::ranges::count(read_file(bin / "builds"), '\n'); };

  QProgram* first = compile("ij ~ i", dir, Cuda);
  ASSERT_NE(first, nullptr) << q_error();
  // Later counts are compared to this value rather than to a fixed number, so it does not matter
  // how many nvcc runs the first compile took.
  const auto after_first = nvcc_builds();
  QProgram* second = compile("ij ~ i", dir, Cuda);
  ASSERT_NE(second, nullptr) << q_error();
  EXPECT_EQ(nvcc_builds(), after_first);
  EXPECT_EQ(q_program_device(second), Cuda);
  EXPECT_EQ(entries(dir).size(), 1u);

  // With the emulated nvcc these allocations and the run below work without a GPU.
  float* in = q_alloc(Cuda, 6);
  float* out = q_alloc(Cuda, 2);
  ASSERT_NE(in, nullptr) << q_error();
  ASSERT_NE(out, nullptr) << q_error();
  const float host[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(q_copy(Cuda, in, Cpu, host, 6), 0) << q_error();
  const size_t shape[2] = {2, 3};
  const size_t out_shape[1] = {2};
  const Tensor input{in, shape, 2};
  TensorMut output{out, out_shape, 1};
  ASSERT_EQ(q_exec_into(second, &input, 1, &output, 1), 0) << q_error();
  float got[2] = {0, 0};
  ASSERT_EQ(q_copy(Cpu, got, Cuda, out, 2), 0) << q_error();
  EXPECT_EQ(got[0], 6);
  // Row sums of {1,2,3} and {4,5,6}: 6 and 15.
  EXPECT_EQ(got[1], 15);
  q_free(Cuda, in);
  q_free(Cuda, out);
  q_program_free(first);
  q_program_free(second);
}

}  // namespace
