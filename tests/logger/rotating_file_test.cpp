// The rotating log file: rotation by size, backup names, pruning by count and age, compression.
#include "logger/rotating_file.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bounded_child.hpp"
#include "support/resource_cap.hpp"
#include "support/temp_dir.hpp"

namespace logger {
namespace {

namespace fs = std::filesystem;
using Clock = RotatingFile::Clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A clock that moves on by one second at every reading.
struct StepClock {
  // The step is added before the value is returned, so the first reading is 14:11:35.123. Backup
  // names in the tests start from there, and one more reading of the clock per rotation would
  // shift them.
  Clock::time_point t = Clock::time_point(std::chrono::seconds(1777299094)) + std::chrono::milliseconds(123);
  Clock::time_point operator()() { return t += std::chrono::seconds(1); }
};

// Sorted, because a directory iterator gives the entries in no fixed order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives an empty string when the file cannot be opened. Reading stops at the end of the data or at
// an error, whichever comes first.
std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n = 0;
  while (gz != nullptr && (n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  if (gz != nullptr) gzclose(gz);
  return out;
}

unsigned Mode(const fs::path& path) {
  // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes. The
  // mask removes the file type and keeps the permission bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RotatingFile, BackupNameCarriesTheUtcRotationTime) {
  const auto t = Clock::time_point(std::chrono::seconds(1777299094)) + std::chrono::milliseconds(123);
  // The time goes before the extension, or at the end when there is none. Dashes stand where a
  // time would have colons.
  EXPECT_EQ(RotatingFile::BackupName("/var/log/app.log", t), "/var/log/app-2026-04-27T14-11-34.123.log");
  EXPECT_EQ(RotatingFile::BackupName("app", t), "app-2026-04-27T14-11-34.123");
}

TEST(RotatingFile, RotatesBeforeALineThatWouldExceedTheSize) {
  support::TempDir dir;
  const fs::path file = dir / "logs/deeper/app.log";  // folders made on first write
  {
    RotatingFile w({.filename = file.string(), .max_bytes = 10, .now = StepClock{}});
    ASSERT_TRUE(w.Write("12345\n").has_value());
    ASSERT_TRUE(w.Write("abcd\n").has_value());  // 11 bytes would exceed: rotate first
    // 5 + 4 = 9 bytes stay within 10, so this line joins the second one in the same file.
    ASSERT_TRUE(w.Write("xyz\n").has_value());
    // 12 bytes would not fit even into an empty file, so the line is refused. The existing file is
    // neither rotated nor changed by it.
    auto st = w.Write("01234567890\n");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "write length 12 exceeds maximum file size 10");
  }
  EXPECT_EQ(Mode(dir / "logs"), 0755u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_THAT(Names(file.parent_path()), ElementsAre("app-2026-04-27T14-11-35.123.log", "app.log"));
  EXPECT_EQ(support::ReadFile(file), "abcd\nxyz\n");
  EXPECT_EQ(support::ReadFile(file.parent_path() / "app-2026-04-27T14-11-35.123.log"), "12345\n");
}

TEST(RotatingFile, AppendsToAnExistingFileAndKeepsItsPermissions) {
  support::TempDir dir;
  const fs::path file = dir.Write("app.log", "old\n");
  fs::permissions(file, fs::perms(0640));
  {
    // The limit is 8 and the file already holds 4 bytes. When an existing file is opened, reaching
    // the limit is enough to rotate, whereas a file already open rotates only when a line would
    // exceed it.
    RotatingFile w({.filename = file.string(), .max_bytes = 8, .now = StepClock{}});
    ASSERT_TRUE(w.Write("new\n").has_value());   // 8 bytes: the existing file is full
    ASSERT_TRUE(w.Write("more\n").has_value());  // rotates again
  }
  // app.log and two backups, one with the old line and one with the new.
  EXPECT_EQ(Names(dir.Path()).size(), 3u);
  EXPECT_EQ(support::ReadFile(file), "more\n");
  // The file made by a rotation takes over the permissions of the one before it, and not the 0600
  // of a log created from nothing.
  EXPECT_EQ(Mode(file), 0640u);

  support::TempDir dir2;
  const fs::path file2 = dir2.Write("app.log", "old\n");
  {
    RotatingFile w({.filename = file2.string(), .max_bytes = 100});
    ASSERT_TRUE(w.Write("new\n").has_value());
  }
  EXPECT_EQ(support::ReadFile(file2), "old\nnew\n");
}

TEST(RotatingFile, RotationsWithinOneMillisecondKeepEveryBackup) {
  support::TempDir dir;
  const fs::path file = dir / "app.log";
  const auto frozen = Clock::time_point(std::chrono::seconds(1777299094));
  {
    // With a limit of 4, each line after the first forces a rotation: 2 + 3 = 5, then 3 + 3 = 6
    // twice. The three backups ask for the same name, and none may overwrite another.
    RotatingFile w({.filename = file.string(), .max_bytes = 4, .now = [&] { return frozen; }});
    for (const char* line : {"a\n", "bb\n", "cc\n", "dd\n"}) ASSERT_TRUE(w.Write(line).has_value());
  }
  std::string all;
  // The names of the backups are left open here, so the contents are joined and searched for each
  // line.
  for (const auto& name : Names(dir.Path())) all += support::ReadFile(dir / name);
  EXPECT_EQ(Names(dir.Path()).size(), 4u);
  for (const char* line : {"a\n", "bb\n", "cc\n", "dd\n"}) EXPECT_THAT(all, HasSubstr(line));
}

TEST(RotatingFile, PrunesByCountAndCompresses) {
  support::TempDir dir;
  const fs::path file = dir / "app.log";
  // A foreign file with a similar name is never touched.
  dir.Write("app-notes.log", "mine");
  {
    // Two lines of 2 bytes exceed 3, so five lines make four backups, stamped :35 to :38. Keeping
    // two leaves :37 with "3" and :38 with "4". The writer is destroyed at the end of this block,
    // and the checks below rely on its pruning and compression being finished by then.
    RotatingFile w({.filename = file.string(), .max_bytes = 3, .max_backups = 2, .compress = true, .now = StepClock{}});
    for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n"}) ASSERT_TRUE(w.Write(line).has_value());
  }
  EXPECT_THAT(Names(dir.Path()), ElementsAre("app-2026-04-27T14-11-37.123.log.gz", "app-2026-04-27T14-11-38.123.log.gz",
                                              "app-notes.log", "app.log"));
  EXPECT_EQ(Gunzip(dir / "app-2026-04-27T14-11-37.123.log.gz"), "3\n");
  EXPECT_EQ(Gunzip(dir / "app-2026-04-27T14-11-38.123.log.gz"), "4\n");
  EXPECT_EQ(Mode(dir / "app-2026-04-27T14-11-38.123.log.gz"), 0600u);
  EXPECT_EQ(support::ReadFile(file), "5\n");
}

TEST(RotatingFile, PrunesByAgeWhenFirstOpened) {
  support::TempDir dir;
  const auto now = Clock::time_point(std::chrono::seconds(1777299094));
  const fs::path file = dir / "app.log";
  // Both files are created now and differ only in the time within their names, so it is the name
  // that decides the age: three days is past the limit of two, twelve hours is not.
  const std::string old = RotatingFile::BackupName(file.string(), now - std::chrono::hours(24 * 3));
  const std::string recent = RotatingFile::BackupName(file.string(), now - std::chrono::hours(12));
  dir.Write(fs::path(old).filename().string(), "old");
  dir.Write(fs::path(recent).filename().string() + ".gz", "recent");
  {
    RotatingFile w({.filename = file.string(), .max_age_days = 2, .now = [&] { return now; }});
    // No rotation takes place here. Opening the file for the first write is enough to start the
    // pruning.
    ASSERT_TRUE(w.Write("line\n").has_value());
  }
  EXPECT_THAT(Names(dir.Path()), ElementsAre(fs::path(recent).filename().string() + ".gz", "app.log"));
}

// A case in a bounded child without root and with RLIMIT_NPROC 0: the pruning task's start
// fails for real.
TEST(RotatingFile, WritesWhileNoThreadCanBeMadeAndPrunesOnceOneCan) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = std::chrono::seconds(20)})) return;
  support::ThreadCap cap;  // first: the folder below then belongs to the user the case runs as
  ASSERT_TRUE(cap.Held());
  support::TempDir dir;
  const auto now = Clock::time_point(std::chrono::seconds(1777299094));
  const fs::path file = dir / "app.log";
  const std::string old = fs::path(RotatingFile::BackupName(file.string(), now - std::chrono::hours(24 * 3))).filename();
  dir.Write(old, "old");
  RotatingFile w({.filename = file.string(), .max_age_days = 2, .now = [&] { return now; },
                  .mill_retry = std::chrono::milliseconds(50)});
  // The first write asks for the pruning; its task cannot start, the lines are written all the same.
  ASSERT_TRUE(w.Write("1\n").has_value());
  // Longer than the 50 ms of mill_retry, so the second write may try to start the task again,
  // still without success.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(w.Write("2\n").has_value());
  // The old backup is still there, which shows that no pruning has run while both lines were
  // accepted.
  EXPECT_THAT(Names(dir.Path()), ElementsAre(old, "app.log"));

  cap.Release();
  // Waits out mill_retry once more, since the write before may have made a failed attempt of its
  // own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(w.Write("3\n").has_value());  // past mill_retry: tries again, and the task starts
  // The pruning runs apart from the write, so its result is polled for. The limit of 10 s stays
  // below the 20 s given to the child.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Names(dir.Path()).size() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(Names(dir.Path()), ElementsAre("app.log"));
  // The failed starts lost no line, and the order is kept.
  EXPECT_EQ(support::ReadFile(file), "1\n2\n3\n");
}

}  // namespace
}  // namespace logger
