// Where Init finds libQuorrel and what a program on the bridge logs with and without it:
// engine_probe, copied into a folder of its own, started in another working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case copies the probe program into a temporary folder, links the library into the places
// the case names, runs the probe as a child process and compares its printed lines with what that
// placement must give. The placement decides the name the library is loaded by and whether the
// lines of a failed or of a working load are expected. The Nowhere case returns early, so the
// checks after it hold for the four placements that have a library.
enum class Where { Nowhere, Beside, BesideAndWorkDir, WorkDir, LibraryPath };

struct Case {
  const char* name;
  Where where;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LoadTest : public ::testing::TestWithParam<Case> {};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_P(LoadTest, FindsTheLibraryAndRoutesItsLog) {
  const Where where = GetParam().where;
  support::TempDir bin, work, libs;
  const fs::path probe = bin / "engine_probe";
  fs::copy_file(ENGINE_PROBE_PATH, probe);
  const fs::path library = support::QuorrelLibraryPath();
  auto place = [&](const support::TempDir& dir) { fs::create_symlink(library, dir / "libQuorrel.so"); };
  if (where == Where::Beside || where == Where::BesideAndWorkDir) place(bin);
  if (where == Where::WorkDir || where == Where::BesideAndWorkDir) place(work);
  if (where == Where::LibraryPath) place(libs);

  // Going through env changes the variable for the child alone; the environment of the test
  // process stays as it was.
  std::vector<std::string> argv{"/usr/bin/env"};
  if (where == Where::LibraryPath) {
    argv.push_back("LD_LIBRARY_PATH=" + libs.Path().string());
  } else {
    // An inherited value could lead the dynamic loader to a library even in the Nowhere case.
    argv.insert(argv.end(), {"-u", "LD_LIBRARY_PATH"});
  }
  argv.insert(argv.end(), {probe.string(), "load", work.Path().string()});
  support::ChildProcess child(argv);
  // The probe ends with 0 in the Nowhere case too: a failed load is reported in its lines, not by
  // its exit code.
  ASSERT_EQ(child.Wait(60s), 0);
  const std::vector<std::string> lines = child.Lines();
  for (const auto& line : lines) std::fprintf(stderr, "probe: %s\n", line.c_str());

  // The folder of the program wins over the working directory when both hold the library. With
  // neither, the bare name is left for the dynamic loader to search, which succeeds for
  // LibraryPath and fails for Nowhere.
  const std::string so_name = where == Where::Beside || where == Where::BesideAndWorkDir
                                  ? (bin / "libQuorrel.so").string()
                              : where == Where::WorkDir ? (work / "libQuorrel.so").string()
                                                        : "libQuorrel.so";
  EXPECT_TRUE(Has(lines, "log: so name: " + so_name));
  EXPECT_TRUE(Has(lines, "enter load engine: " + so_name));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("so handle: "); }));
  std::vector<std::string> library_lines;
  for (const auto& line : lines) {
    if (line.starts_with("log: dds: ")) library_lines.push_back(line);
  }
  EXPECT_TRUE(Has(lines, "end"));

  if (where == Where::Nowhere) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("load engine failed, err: ") && l.find("libQuorrel.so") != std::string::npos;
    }));
    EXPECT_TRUE(Has(lines, "log: init quorrel failed"));
    EXPECT_TRUE(Has(lines, "init 0"));
    EXPECT_TRUE(Has(lines, "create: quorrel not init"));
    EXPECT_TRUE(library_lines.empty());
    return;
  }
  EXPECT_TRUE(Has(lines, "init 1"));
  EXPECT_FALSE(Has(lines, "log: init quorrel failed"));
  // The library's version lines come first, each behind the library's own prefix.
  ASSERT_GE(library_lines.size(), 2u);
  EXPECT_TRUE(library_lines[0].ends_with(" DDS_SetLogCallback: Quorrel: v1.2026.0310-unknown")) << library_lines[0];
  EXPECT_TRUE(library_lines[1].ends_with(" DDS_SetLogCallback: Git branch: unknown, commit: unknown"))
      << library_lines[1];
  EXPECT_TRUE(Has(lines, "create: ok"));
}

// The last argument names the instances, so a case runs as
// Places/LoadTest.FindsTheLibraryAndRoutesItsLog/Beside. GoogleTest needs these names to be
// unique.
INSTANTIATE_TEST_SUITE_P(Places, LoadTest,
                         ::testing::Values(Case{"Nowhere", Where::Nowhere}, Case{"Beside", Where::Beside},
                                           Case{"BesideAndWorkDir", Where::BesideAndWorkDir},
                                           Case{"WorkDir", Where::WorkDir},
                                           Case{"LibraryPath", Where::LibraryPath}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
