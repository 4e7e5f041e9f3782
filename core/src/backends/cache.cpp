#include "backends/cache.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "backends/cache_dir.h"
#include "quarn.h"
#include "sha256.h"

extern char** environ;

namespace q_core::backends::cache {

namespace {

constexpr std::string_view kMagic = "QUARNC01";
constexpr std::size_t kKeySize = 64;
// Object checksum, key, object length, magic.
constexpr std::size_t kTrailerSize = 32 + kKeySize + 8 + kMagic.size();
// No object of a tensor program comes near this; a larger entry is damage.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{1} << 30;

// Variables through which the C compiler or nvcc take more flags or find
// other headers, libraries or tools.
constexpr std::string_view kCompilerVariables[] = {
    "CPATH",         "C_INCLUDE_PATH",     "LIBRARY_PATH",      "GCC_EXEC_PREFIX",
    "COMPILER_PATH", "NVCC_PREPEND_FLAGS", "NVCC_APPEND_FLAGS",
};

// ------------------------------------------------------------ files

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The rest of `fd` from its current offset, at most `limit` bytes; nothing
// on a read error or when there is more.
std::optional<std::string> read_all(int fd, std::uint64_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint64_t mtime_ns(const struct stat& status) {
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

// ------------------------------------------------------------ compiler identity

// Where posix_spawnp finds `program`: itself when it holds a slash, else
// the first executable regular file of that name on PATH.
std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, end - start);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == dirs.size()) return std::nullopt;
    start = end + 1;
  }
}

// `path --version`: its standard output and how it ended, with standard
// input and error on /dev/null. Nothing when it cannot be started.
std::optional<std::string> version_output(const std::string& path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string flag = "--version";
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  // A compiler that prints without end still gets waited for.
  auto output = read_all(pipe_fds[0], 1 << 20);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return fmt::format("{}\n{}", exit_status_text(status), output.value_or("<unreadable>"));
}

using FileId = std::tuple<std::string, dev_t, ino_t, std::uint64_t, off_t>;

// The identity of the compiler file at `path` (found on PATH). Asking a
// compiler for its version costs a process start, more than a whole cache
// hit, so each compiler file is asked once per process: the answers are
// kept, by path, inode and modification time, for the life of the process.
std::optional<std::string> file_identity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  const FileId id{path, status.st_dev, status.st_ino, mtime_ns(status), status.st_size};
  static std::mutex mutex;
  static std::map<FileId, std::string> known;
  const std::lock_guard lock(mutex);
  if (auto found = known.find(id); found != known.end()) return found->second;
  auto version = version_output(path);
  if (!version) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string identity = fmt::format("{}\n{}\n{}\n{}", resolved != nullptr ? resolved : path,
                                     status.st_size, mtime_ns(status), *version);
  std::free(resolved);
  known.emplace(id, identity);
  return identity;
}

// The lines of /proc/cpuinfo that tell the first processor's model and
// features, read once per process.
const std::string& host_cpu() {
  static const std::string description = [] {
    std::ifstream in("/proc/cpuinfo");
    std::string out;
    std::string line;
    const std::string_view wanted[] = {"vendor_id",       "model name", "flags",
                                       "CPU implementer", "CPU part",   "Features"};
    while (std::getline(in, line)) {
      if (line.empty() && !out.empty()) break;
      for (std::string_view name : wanted)
        if (line.starts_with(name)) out += line + "\n";
    }
    return out;
  }();
  return description;
}

bool builds_for_host(const std::vector<std::string>& arguments) {
  return std::ranges::any_of(arguments,
                             [](const std::string& argument) {
                               return argument.starts_with("-m") && argument.ends_with("=native");
                             }) ||
         std::ranges::find(arguments, "-arch=native") != arguments.end();
}

// Each field is preceded by its length, so that no two lists of fields
// hash the same bytes.
void field(sha256::Hasher& hasher, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>(size >> (8 * i));
  hasher.update(std::string_view(prefix, 8));
  hasher.update(bytes);
}

// ------------------------------------------------------------ entries

std::string little_endian(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// The object inside an entry's bytes when the trailer holds and agrees.
std::optional<std::string_view> verified_object(std::string_view entry, std::string_view key) {
  if (entry.size() < kTrailerSize) return std::nullopt;
  const std::size_t size = entry.size() - kTrailerSize;
  const std::string_view object = entry.substr(0, size);
  const std::string_view trailer = entry.substr(size);
  if (trailer.substr(kTrailerSize - kMagic.size()) != kMagic) return std::nullopt;
  if (trailer.substr(32 + kKeySize, 8) != little_endian(size)) return std::nullopt;
  if (trailer.substr(32, kKeySize) != key) return std::nullopt;
  const sha256::Digest sum = sha256::hash(object);
  if (trailer.substr(0, 32) != std::string_view(reinterpret_cast<const char*>(sum.data()), 32))
    return std::nullopt;
  return object;
}

// Removes `name` from the directory if it is still the file `status`
// describes, so that an entry another build just put in its place stays.
void remove_if_same(int dir, const std::string& name, const struct stat& status) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == status.st_dev &&
      now.st_ino == status.st_ino)
    ::unlinkat(dir, name.c_str(), 0);
}

// Writes `bytes` to a new file "<dir>/<prefix><n><suffix>", n from the
// clock and advanced past names taken, and returns the name.
std::optional<std::string> write_new_file(int dir, const std::string& prefix,
                                          std::string_view suffix, std::string_view bytes,
                                          mode_t mode) {
  auto first = unique_string();
  if (!first) return std::nullopt;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = fmt::format("{}{}-{}{}", prefix, *first, attempt, suffix);
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::nullopt;
    const bool written = write_all(fd, bytes);
    if (::close(fd) != 0 || !written) {
      ::unlinkat(dir, name.c_str(), 0);
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ public

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

std::optional<std::string> directory_for(const std::optional<std::string>& requested) {
  if (requested) return requested->empty() ? std::nullopt : requested;
  const char* value = std::getenv("QUARN_CACHE_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> key(const Recipe& recipe) {
  auto found = find_program(recipe.compiler);
  if (!found) return std::nullopt;
  auto identity = file_identity(*found);
  if (!identity) return std::nullopt;
  sha256::Hasher hasher;
  field(hasher, "quarn compile cache 1");
  field(hasher, fmt::format("{}", QUARN_VERSION));
  field(hasher, fmt::format("device {}", static_cast<std::uint32_t>(recipe.device)));
  field(hasher, recipe.compiler);
  field(hasher, *found);
  field(hasher, *identity);
  field(hasher, fmt::format("{} arguments", recipe.arguments.size()));
  for (const std::string& argument : recipe.arguments) field(hasher, argument);
  for (std::string_view name : kCompilerVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    field(hasher, value != nullptr ? fmt::format("{}={}", name, value) : std::string(name));
  }
  field(hasher, builds_for_host(recipe.arguments) ? host_cpu() : std::string());
  field(hasher, recipe.text);
  return sha256::hex(hasher.finish());
}

std::string entry_bytes(std::string_view key, std::string_view object) {
  const sha256::Digest sum = sha256::hash(object);
  std::string out(object);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  out.append(key);
  out += little_endian(object.size());
  out.append(kMagic);
  return out;
}

Session::Session(const std::string& dir, const Recipe& recipe)
    : dir_(dir), file_prefix_(recipe.file_prefix) {
  auto fd = open_directory(dir, true);
  if (!fd) {
    refusal_ = std::move(fd.error());
    return;
  }
  fd_ = *fd;
  key_ = key(recipe);
}

Session::~Session() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Session::own_copy() {
  if (fd_ < 0 || !key_) return std::nullopt;
  const std::string name = entry_name(*key_);
  const Fd entry(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (entry.fd < 0) {
    // A link in the entry's place is not followed, and not left there.
    if (errno == ELOOP) ::unlinkat(fd_, name.c_str(), 0);
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(entry.fd, &status) != 0) return std::nullopt;
  std::optional<std::string> bytes;
  if (S_ISREG(status.st_mode) && !distrust(status)) bytes = read_all(entry.fd, kMaxEntrySize);
  const auto object = bytes ? verified_object(*bytes, *key_) : std::nullopt;
  if (!object) {
    remove_if_same(fd_, name, status);
    return std::nullopt;
  }
  const Fd temp(::open(temp_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (temp.fd < 0) return std::nullopt;
  auto own = write_new_file(temp.fd, std::string(file_prefix_), ".so", *object, 0700);
  if (!own) return std::nullopt;
  // The modification time is the entry's last use, for eviction.
  ::futimens(entry.fd, nullptr);
  return (temp_dir() / *own).string();
}

void Session::discard() {
  if (fd_ < 0 || !key_) return;
  ::unlinkat(fd_, entry_name(*key_).c_str(), 0);
}

void Session::insert(const std::string& path) {
  if (fd_ < 0 || !key_) return;
  const Fd object_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (object_fd.fd < 0) return;
  auto object = read_all(object_fd.fd, kMaxEntrySize - kTrailerSize);
  if (!object) return;
  const std::string prefix = fmt::format("{}{}-", kTempPrefix, ::getpid());
  auto temp = write_new_file(fd_, prefix, "", entry_bytes(*key_, *object), 0600);
  if (!temp) return;  // a full disk or a read-only directory: no entry, no harm
  const std::string name = entry_name(*key_);
  if (::renameat2(fd_, temp->c_str(), fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without RENAME_NOREPLACE: link, which never replaces.
    if (errno == EINVAL || errno == ENOSYS) ::linkat(fd_, temp->c_str(), fd_, name.c_str(), 0);
    ::unlinkat(fd_, temp->c_str(), 0);
  }
  keep_bound(fd_);
}

std::string Session::annotate(std::string error) const {
  if (!refusal_) return error;
  return fmt::format("{}; {}", error, refusal_text(dir_, *refusal_));
}

}  // namespace q_core::backends::cache
