// The documentation cannot go stale: every example program of the language
// guide (docs/language.md, ```quarn-example blocks) is run by the built
// tool on its inputs and must give its outputs; every entry of the error
// catalogue (docs/errors.md, ```quarn-error blocks) must make the tool print
// its message and hint; the guide's quick reference must be what
// `quarn help` prints; and `quarn explain --dot` must give graphs that
// Graphviz renders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/npy.h"

// Checks the documentation against the built tool: it pulls tagged fenced blocks out of the
// Markdown files, reads their `name: value` fields, writes input tensors as .npy files, runs the
// tool as a child process and compares exit status, output files and captured text. run starts
// every child process; it hands the child this process's environment through environ, declared
// here, and redirects the child's standard streams to files under a TempDir that each test creates
// and removes. parse_tensor turns the bracketed text of a field into a shape and values, and close
// compares floats with NaN and infinities handled.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so a missing document
// shows up as failed assertions on its content.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Outcome {
  // Stays -1 when the spawn fails or the child ends without a normal exit, such as by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, standard output and error caught in files
// under `dir`, standard input from `input` (empty: /dev/null).
Outcome run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
            const std::string& input = "") {
  const fs::path out = dir / "stdout";
  const fs::path err = dir / "stderr";
  const fs::path in = dir / "stdin";
  // Written on every call, empty input included, so opening descriptor 0 in the child always finds
  // a file.
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // O_TRUNC matters because every run in a test reuses the same three files; without it a shorter
  // output would keep the tail of an earlier one.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv[0] is the program as given; the const_cast only fits posix_spawnp's char* array type, and
  // the strings stay owned by program and args for the whole call.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome outcome;
  // posix_spawnp searches PATH when the name has no slash; waitpid below blocks until the child
  // ends, so the captured files are complete when read.
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = read_text(out);
  outcome.err = read_text(err);
  return outcome;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarn_docs_XXXXXX").string();
    // mkdtemp replaces the Xs in the buffer itself, so pattern becomes the created path; an empty
    // path records failure and keeps the destructor from removing anything.
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ------------------------------------------------------------ blocks

// One fenced block with the given tag, its lines and where it starts.
struct Block {
  std::size_t line = 0;
  std::vector<std::string> lines;
};

// Opening and closing fences must match a whole line exactly, so a fence with trailing spaces or
// another tag is not seen; Block::line is the 1-based number of the opening fence, and a block
// still open at the end of the text is dropped.
std::vector<Block> blocks(const std::string& text, const std::string& tag) {
  std::vector<Block> out;
  std::istringstream in(text);
  std::string line;
  std::size_t number = 0;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    ++number;
    if (open) {
      if (line == "```") {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open->lines.push_back(line);
      }
    } else if (line == "```" + tag) {
      open = Block{number, {}};
    }
  }
  return out;
}

// The fields of a block: `name: value`, an indented line continuing the
// value before it (joined with a space).
std::vector<std::pair<std::string, std::string>> fields(const Block& block) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : block.lines) {
    // A line starting with a space continues the last field, so `input: [[1, 2],` followed by `
    // [3, 4]]` gives the value `[[1, 2], [3, 4]]`; before any field such a line falls through to
    // the colon test instead.
    if (!line.empty() && line[0] == ' ' && !out.empty()) {
      out.back().second += " " + line.substr(line.find_first_not_of(' '));
      continue;
    }
    const auto colon = line.find(':');
    // Lines with no colon, blank ones included, are skipped.
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    // Only the first colon splits, so `source: ij ~ i | i:4 |` keeps `i:4` in its value; the name
    // is everything before that colon, and the value starts at its first non-space character.
    out.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  return out;
}

// A tensor written as nested brackets of numbers (nan, inf, -inf allowed);
// a bare number is a scalar.
struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

std::optional<Tensor> parse_tensor(const std::string& text) {
  Tensor tensor;
  std::vector<std::size_t> counts;  // elements seen at each open depth
  std::size_t depth = 0;
  std::size_t max_depth = 0;
  // extents[d] is the element count the first closed bracket at depth d had; every later bracket
  // at that depth must close with the same count, which rejects ragged nesting.
  std::vector<std::optional<std::size_t>> extents;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == ',') {
      ++i;
    } else if (c == '[') {
      // A nested `[` counts as one element of the bracket around it.
      if (depth > 0) ++counts[depth - 1];
      ++depth;
      max_depth = std::max(max_depth, depth);
      counts.resize(depth, 0);
      // Resetting matters when the slot already exists from an earlier sibling at this depth.
      counts[depth - 1] = 0;
      extents.resize(std::max(extents.size(), depth));
      ++i;
    } else if (c == ']') {
      if (depth == 0) return std::nullopt;
      auto& extent = extents[depth - 1];
      // Example `[[1, 2], [3]]`: the first inner bracket sets extents[1] to 2, the second closes
      // with 1 and the parse fails.
      if (extent && *extent != counts[depth - 1]) return std::nullopt;
      extent = counts[depth - 1];
      --depth;
      ++i;
    } else {
      std::size_t used = 0;
      const std::string rest = text.substr(i);
      float value = 0;
      if (rest.starts_with("nan")) {
        value = NAN, used = 3;
      } else if (rest.starts_with("inf")) {
        value = INFINITY, used = 3;
      } else if (rest.starts_with("-inf")) {
        value = -INFINITY, used = 4;
      } else {
        value = std::stof(rest, &used);
      }
      if (depth > 0) ++counts[depth - 1];
      tensor.data.push_back(value);
      i += used;
    }
  }
  if (depth != 0) return std::nullopt;
  // Example `[[1, 2], [3, 4], [5, 6]]` gives shape {3, 2}; `[]` gives {0} with no data, and a bare
  // `5` leaves max_depth at 0, so the shape is empty, a scalar.
  for (std::size_t d = 0; d < max_depth; ++d) tensor.shape.push_back(extents[d].value_or(0));
  return tensor;
}

bool close(float expected, float actual) {
  if (std::isnan(expected)) return std::isnan(actual);
  if (std::isinf(expected)) return expected == actual;
  // NaN must meet NaN and an infinity the same infinity; otherwise the tolerance is relative plus
  // absolute, so expected 1000 allows a difference up to 0.01001 and expected 0 allows 1e-5.
  return std::fabs(expected - actual) <= 1e-5f * std::fabs(expected) + 1e-5f;
}

const std::string kTool = QUARN_TOOL;
const fs::path kDocs = fs::path(QUARN_SOURCE_DIR) / "docs";

// ------------------------------------------------------------ the guide

void check_example(const Block& block, const fs::path& dir) {
  SCOPED_TRACE("docs/language.md line " + std::to_string(block.line));
  std::string source;
  std::vector<std::string> args;
  std::vector<Tensor> expected;
  // Fields: one source, `input` tensors written as in0.npy, in1.npy and so on in field order and
  // passed as positional arguments, and one `-o outN.npy` per `output`; two inputs and one output
  // give `run SRC in0.npy in1.npy -o out0.npy`.
  for (const auto& [name, value] : fields(block)) {
    if (name == "source") {
      source = value;
      continue;
    }
    auto tensor = parse_tensor(value);
    // gtest's ASSERT and FAIL return from this helper only, so a bad block ends its own check and
    // the test's loop goes on to the next block.
    ASSERT_TRUE(tensor) << "cannot read the tensor " << value;
    if (name == "input") {
      const fs::path path = dir / ("in" + std::to_string(args.size()) + ".npy");
      ASSERT_TRUE(quarn_tool::npy::write_file(path, tensor->shape, tensor->data.data()));
      args.push_back(path);
    } else if (name == "output") {
      expected.push_back(std::move(*tensor));
    } else {
      FAIL() << "unknown field " << name;
    }
  }
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(expected.empty()) << source;
  std::vector<std::string> command = {"run", source};
  command.insert(command.end(), args.begin(), args.end());
  for (std::size_t o = 0; o < expected.size(); ++o) {
    command.push_back("-o");
    command.push_back(dir / ("out" + std::to_string(o) + ".npy"));
  }
  // All examples share one directory, so files of the same index are overwritten from one example
  // to the next.
  const Outcome outcome = run(kTool, command, dir);
  ASSERT_EQ(outcome.status, 0) << source << "\n" << outcome.err;
  for (std::size_t o = 0; o < expected.size(); ++o) {
    auto actual = quarn_tool::npy::read_file(dir / ("out" + std::to_string(o) + ".npy"));
    ASSERT_TRUE(actual) << actual.error();
    EXPECT_EQ(actual->shape, expected[o].shape) << source << " output " << o;
    // Elements are compared only when shapes agree, which keeps the index within expected's data;
    // equal shapes give equal element counts.
    if (actual->shape != expected[o].shape) continue;
    for (std::size_t e = 0; e < actual->data.size(); ++e) {
      EXPECT_TRUE(close(expected[o].data[e], actual->data[e]))
          << source << " output " << o << " element " << e << ": expected " << expected[o].data[e]
          << ", got " << actual->data[e];
    }
  }
}

TEST(LanguageGuide, EveryExampleGivesItsOutputs) {
  const auto examples = blocks(read_text(kDocs / "language.md"), "quarn-example");
  // A floor on the count makes a broken tag or fence fail the test instead of checking nothing.
  ASSERT_GE(examples.size(), 20u);
  TempDir dir;
  for (const Block& block : examples) check_example(block, dir.path());
}

// The quick reference quotes each help text in a ```text block right after
// a `<!-- quarn help TOPIC -->` line.
TEST(LanguageGuide, QuickReferenceIsWhatHelpPrints) {
  const std::string guide = read_text(kDocs / "language.md");
  TempDir dir;
  for (const std::string topic : {"operators", "schedule", "combinators"}) {
    SCOPED_TRACE(topic);
    const std::string marker = "<!-- quarn help " + topic + " -->\n```text\n";
    const auto start = guide.find(marker);
    ASSERT_NE(start, std::string::npos) << "no quick reference for " << topic;
    const auto body = start + marker.size();
    // The body runs up to and including the newline before the closing fence, so it must equal
    // help's output byte for byte, final newline included.
    const auto end = guide.find("\n```\n", body);
    ASSERT_NE(end, std::string::npos);
    const Outcome outcome = run(kTool, {"help", topic}, dir.path());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(guide.substr(body, end + 1 - body), outcome.out);
  }
  const Outcome unknown = run(kTool, {"help", "syntax"}, dir.path());
  // An unknown topic exits with status 2 and lists the known topics on standard error.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("topics: operators, schedule, combinators"), std::string::npos);
}

// ------------------------------------------------------------ the catalogue

void check_error(const Block& block, const fs::path& dir) {
  SCOPED_TRACE("docs/errors.md line " + std::to_string(block.line));
  std::string source;
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  std::string hint;
  // `error` may repeat, each expected as a `quarn: ` line somewhere in standard error; the last
  // `hint` wins; any inputs make the command `run` with their files, and no inputs make it
  // `check`.
  for (const auto& [name, value] : fields(block)) {
    if (name == "source") {
      source = value;
    } else if (name == "input") {
      auto tensor = parse_tensor(value);
      ASSERT_TRUE(tensor) << value;
      const fs::path path = dir / ("in" + std::to_string(inputs.size()) + ".npy");
      ASSERT_TRUE(quarn_tool::npy::write_file(path, tensor->shape, tensor->data.data()));
      inputs.push_back(path);
    } else if (name == "error") {
      expected.push_back("quarn: " + value + "\n");
    } else if (name == "hint") {
      hint = "hint: " + value + "\n";
    } else {
      FAIL() << "unknown field " << name;
    }
  }
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(expected.empty()) << source;
  std::vector<std::string> command = {inputs.empty() ? "check" : "run", source};
  command.insert(command.end(), inputs.begin(), inputs.end());
  const Outcome outcome = run(kTool, command, dir);
  EXPECT_EQ(outcome.status, 1) << source;
  for (const std::string& line : expected)
    EXPECT_NE(outcome.err.find(line), std::string::npos) << source << "\n" << outcome.err;
  if (hint.empty()) {
    // Without a hint field, no line after the first may begin with `hint: `.
    EXPECT_EQ(outcome.err.find("\nhint: "), std::string::npos) << source << "\n" << outcome.err;
  } else {
    // A hint must be the last line the tool prints to standard error.
    EXPECT_TRUE(outcome.err.ends_with(hint)) << source << "\n" << outcome.err;
  }
}

TEST(ErrorCatalogue, EveryEntryPrintsItsMessageAndHint) {
  const auto entries = blocks(read_text(kDocs / "errors.md"), "quarn-error");
  ASSERT_GE(entries.size(), 30u);
  TempDir dir;
  for (const Block& block : entries) check_error(block, dir.path());
}

// ------------------------------------------------------------ pictures

std::optional<std::string> find_dot() {
  // Only these three directories are searched, not PATH; the first that holds a `dot` wins.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path path = fs::path(dir) / "dot";
    if (fs::exists(path)) return path.string();
  }
  return std::nullopt;
}

TEST(ExplainDot, GraphvizRendersTheGraphs) {
  const auto dot = find_dot();
  ASSERT_TRUE(dot) << "Graphviz's dot is missing: scripts/deps installs it";
  TempDir dir;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ij ~ i | j:4 | i j j'", {"expr 0: ij ~ i | j:4 | i j j'", "output 0"}},
      {"fanout(identity, ij ~ i)", {"input 0", "output 0", "output 1", "in0 -> out0"}},
      {"chain(ij * jk ~ ijk, ijk ~ ik)",
       {"kernel 0", "kernel 1", "intermediate t0", "[in0.0, in0.1, in1.1]"}},
      {"chain(ij * jk ~ ijk | | i k j, ijk ~ ik | | i k j 0)",
       {"computed inside its consumer", "fused in loop j", "lanes: l0, l1"}},
      {"chain(fanout(fanout(identity, >ik ~ i), chain(fanout(identity, >ik ~ i), "
       "ik - i ~ ik | | i k 1, ^ik ~ ik | | i k 0, ik ~ i | | i k 0)), "
       "pair(ik - i ~ ik | | i 1 k, identity), pair(^ik ~ ik | | i k 0, identity), "
       "ik / i ~ ik | | i 1 k 0)",
       {"input 1, fused in loop k", "snapshot", "scale", "expr 7: ik / i ~ ik | | i 1 k 0",
        "Div(t2[], t6[])   <- expr 7"}},
  };
  for (const auto& [source, needles] : cases) {
    SCOPED_TRACE(source);
    // Each source must give DOT text holding every needle, and dot must turn that text, fed
    // through standard input, into SVG with nothing on standard error.
    const Outcome graph = run(kTool, {"explain", "--dot", source}, dir.path());
    ASSERT_EQ(graph.status, 0) << graph.err;
    for (const std::string& needle : needles)
      EXPECT_NE(graph.out.find(needle), std::string::npos) << needle << "\n" << graph.out;
    const Outcome svg = run(*dot, {"-Tsvg"}, dir.path(), graph.out);
    ASSERT_EQ(svg.status, 0) << svg.err << graph.out;
    EXPECT_TRUE(svg.err.empty()) << svg.err;
    EXPECT_NE(svg.out.find("<svg"), std::string::npos);
    EXPECT_TRUE(svg.out.ends_with("</svg>\n"));
  }
  // A program that does not compile prints its message, and no graph.
  const Outcome bad = run(kTool, {"explain", "--dot", "ij - ij ~ i"}, dir.path());
  // Failure exits with 1 and leaves standard output empty, so no partial graph is printed.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("must be pointwise"), std::string::npos);
}

}  // namespace
