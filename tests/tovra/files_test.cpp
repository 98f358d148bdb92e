#include "tovra/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_child.hpp"
#include "support/kmsg.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Only the given names remain in the folder: no temporary file is left behind.
void ExpectOnly(const fs::path& dir, std::vector<std::string> names) {
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename().string());
  std::sort(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(seen, names);
}

struct Record {
  std::string iotId;
  double weight = 0;
  static constexpr auto Fields() {
    using Self = Record;
    return std::tuple{TOVRA_FIELD(iotId, "iotId"), TOVRA_FIELD(weight, "weight")};
  }
};

TEST(FileExists, TellsFilesFromMissingPathsAndFolders) {
  support::TempDir dir;
  dir.Write("file", "x");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string name;
    bool exists;
    std::string error;  // empty: no error
  } cases[] = {
      {"file", true, ""},
      {"missing", false, ""},
      {"dangling", false, ""},
      {"", false, "path is a directory"},  // the folder itself
  };
  for (const Case& c : cases) {
    tovra::Result<bool> r = tovra::FileExists(c.name.empty() ? dir.Path() : dir / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.exists) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(FileExists, ReportsOtherLookupFailures) {
  support::TempDir dir;
  dir.Write("file", "x");
  tovra::Result<bool> r = tovra::FileExists(dir / "file" / "below");  // not a folder
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("below"), std::string::npos);
}

TEST(ReadFileToByte, ReadsWholeFilesAndHidesFailures) {
  support::TempDir dir;
  std::string big(300 * 1024, 'b');
  big[12345] = '\0';
  dir.Write("big", big);
  dir.Write("empty", "");
  EXPECT_EQ(tovra::ReadFileToByte(dir / "big"), Bytes(big));
  EXPECT_EQ(tovra::ReadFileToByte(dir / "empty"), std::vector<std::uint8_t>{});
  EXPECT_EQ(tovra::ReadFileToByte(dir / "missing"), std::nullopt);
  EXPECT_EQ(tovra::ReadFileToByte(dir.Path()), std::nullopt);
}

// What outside input may name in place of a file. Nothing but a regular file is read or
// deleted, and nothing waits: a pipe without a writer and /dev/zero fail at once.
struct NamedPath {
  std::string name;
  fs::path path;
  std::string error;  // empty: a regular file holding Map()
};

// More than one read's worth, with a zero byte inside.
std::string Map() {
  std::string map(200 * 1024, 'm');
  map[70000] = '\0';
  return map;
}

// `device`: a character device; the deleting cases take a copy of /dev/zero in the folder.
std::vector<NamedPath> NamedPaths(const support::TempDir& dir, const fs::path& device) {
  dir.Write("map.pgm", Map());
  dir.Write("linked.pgm", Map());
  fs::create_symlink("linked.pgm", dir / "link.pgm");
  EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir / "fifo-link");
  fs::create_directory(dir / "folder");
  auto p = [&](const char* n) { return dir / n; };
  return {
      {"regular file", p("map.pgm"), ""},
      {"link to a regular file", p("link.pgm"), ""},
      {"character device", device, ": not a regular file"},
      {"fifo without a writer", p("fifo"), ": not a regular file"},
      {"link to a fifo", p("fifo-link"), ": not a regular file"},
      {"folder", p("folder"), ": not a regular file"},
      {"missing", p("missing"), ": No such file or directory"},
  };
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesAndNeverWaits) {
  if (support::RanInBoundedChild()) return;  // a regression reads /dev/zero without end
  support::TempDir dir;
  for (const NamedPath& c : NamedPaths(dir, "/dev/zero")) {
    auto bytes = tovra::ReadRegularFile(c.path);
    EXPECT_EQ(tovra::IsRegularFile(c.path), c.error.empty()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error().Text();
      EXPECT_EQ(*bytes, Bytes(Map())) << c.name;
    } else {
      ASSERT_FALSE(bytes.has_value()) << c.name;
      EXPECT_EQ(bytes.error().Text(), "open " + c.path.string() + c.error) << c.name;
    }
  }
  // A regular file whose read would wait fails once it has nothing more at hand.
  if (auto kmsg = support::OpenableKmsg()) {
    auto bytes = tovra::ReadRegularFile(*kmsg);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().Text(), "read /proc/kmsg: Resource temporarily unavailable");
  }
}

// One name swapped between a regular file and a pipe while it is read: each call reads the
// regular file or refuses the pipe, and never opens the pipe (an open would show on the watch).
TEST(ReadRegularFile, ANameSwappedWithAPipeNeverOpensThePipe) {
  if (support::RanInBoundedChild()) return;  // a regression waits for the pipe's writer
  support::TempDir dir;
  const fs::path name = dir.Write("image.jpg", "jpeg");
  const fs::path other = dir / "other";
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, other.c_str(), IN_OPEN), 0);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int read = 0;
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    auto bytes = tovra::ReadRegularFile(name);
    if (bytes) {
      ++read;
      EXPECT_EQ(*bytes, Bytes("jpeg"));
    } else {
      ++refused;
      EXPECT_EQ(bytes.error().Text(), "open " + name.string() + ": not a regular file");
    }
  }
  done = true;
  swapper.join();
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_LT(n, 1) << "the pipe was opened";
  // Both kinds were met, so the race was run.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

TEST(RemoveRegularFile, DeletesOnlyRegularFiles) {
  support::TempDir dir;
  ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
  for (const NamedPath& c : NamedPaths(dir, dir / "zero")) {
    const bool was = fs::exists(fs::symlink_status(c.path));
    tovra::Status s = tovra::RemoveRegularFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Text(), "remove " + c.path.string() + c.error) << c.name;
      EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), was) << c.name;
    }
  }
  // The link went, not the file it named.
  EXPECT_EQ(support::ReadFile(dir / "linked.pgm"), Map());
  EXPECT_TRUE(fs::is_character_file(dir / "zero"));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(DumpBytes, ReplacesALongerFileWithExactlyTheNewBytes) {
  support::TempDir dir;
  fs::path p = dir.Write("license.json", std::string(1000, 'o'));
  ASSERT_TRUE(tovra::DumpBytes(p, Bytes("new")).has_value());
  EXPECT_EQ(support::ReadFile(p), "new");
  ExpectOnly(dir.Path(), {"license.json"});
}

TEST(DumpBytes, NewFilesAreOwnerOnlyAndOldFilesKeepTheirMode) {
  support::TempDir dir;
  mode_t old_mask = ::umask(0);  // even a permissive mask gives no one else access
  ASSERT_TRUE(tovra::DumpBytes(dir / "new.json", Bytes("{}")).has_value());
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(dir / "new.json"), 0600u);

  fs::path shared = dir.Write("shared.json", "old");
  ::chmod(shared.c_str(), 0644);
  ASSERT_TRUE(tovra::DumpBytes(shared, Bytes("fresh")).has_value());
  EXPECT_EQ(ModeOf(shared), 0644u);
  EXPECT_EQ(support::ReadFile(shared), "fresh");
}

TEST(DumpBytes, WritesThroughASymbolicLink) {
  support::TempDir dir;
  fs::path target = dir.Write("real.json", "old");
  fs::create_symlink("real.json", dir / "link.json");
  ASSERT_TRUE(tovra::DumpBytes(dir / "link.json", Bytes("new")).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(support::ReadFile(target), "new");
}

TEST(DumpBytes, AFailedWriteKeepsTheOldContents) {
  support::TempDir dir;
  fs::path p = dir.Write("license.json", "{\"iotId\":\"old\"}");
  // A child with a tiny file-size limit stands in for a full disk.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    tovra::Status s = tovra::DumpBytes(p, Bytes(std::string(4096, 'n')));
    ::_exit(s.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(support::ReadFile(p), "{\"iotId\":\"old\"}");
  ExpectOnly(dir.Path(), {"license.json"});
}

TEST(DumpBytes, MissingFolderIsAnError) {
  support::TempDir dir;
  tovra::Status s = tovra::DumpBytes(dir / "no" / "such.json", Bytes("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("such.json"), std::string::npos);
}

TEST(WriteJsonToFile, WritesCompactJsonAndNothingOnEncodingErrors) {
  support::TempDir dir;
  fs::path p = dir / "license.json";
  ASSERT_TRUE(tovra::WriteJsonToFile(p, Record{"dev-1", 2.5}).has_value());
  EXPECT_EQ(support::ReadFile(p), R"({"iotId":"dev-1","weight":2.5})");

  tovra::Status s = tovra::WriteJsonToFile(p, Record{"dev-2", std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(support::ReadFile(p), R"({"iotId":"dev-1","weight":2.5})");
  ExpectOnly(dir.Path(), {"license.json"});
}

}  // namespace
