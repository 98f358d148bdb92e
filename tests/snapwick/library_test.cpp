// The real program and where its library comes from: none at all, the link beside the program,
// a library without its QoS profile file, and what a run leaves in /dev/shm.
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapwick_run.hpp"
#include "support/temp_dir.hpp"

namespace snapwick_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kNoWaits{"--wait-before-publish-ms", "0", "--wait-before-exit-ms", "0"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(SnapwickLibrary, WithoutAnyLibraryCreateFailsAtOnce) {
  support::TempDir dir;
  fs::copy_file(SNAPWICK_PATH, dir / "snapwick");
  const auto started = std::chrono::steady_clock::now();
  const Outcome run = RunSnapwick({}, {.cwd = dir.Path()}, (dir / "snapwick").string());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.out, Contains(StartsWith("load engine failed, err: ")));
  EXPECT_THAT(run.err, HasSubstr("create common publisher failed, topic=cameraOpt domain=100 err=quorrel not init\n"));
}

TEST(SnapwickLibrary, FromAnotherFolderTheLinkBesideTheProgramIsLoaded) {
  support::TempDir dir;
  const Outcome run = RunSnapwick(With(kNoWaits, {"--domain-id", "160"}), {.cwd = dir.Path()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string beside = (fs::path(SNAPWICK_PATH).parent_path() / "libQuorrel.so").string();
  EXPECT_THAT(run.err, HasSubstr("\"msg\":\"so name: " + beside + "\""));
}

TEST(SnapwickLibrary, WithoutQosProfilesThePublishFails) {
  ASSERT_TRUE(fs::is_directory("/etc/morvik/dds")) << "the dds_qos fixture makes the folder the private mount covers";
  std::vector<std::string> argv{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs tmpfs /etc/morvik/dds && exec \"$0\" \"$@\"", SNAPWICK_PATH};
  argv = With(argv, With(kNoWaits, {"--domain-id", "161"}));
  support::ChildProcess child(argv, {.captureStderr = true});
  EXPECT_EQ(child.Wait(30s), 4);
  // Fast DDS writes its own error about the missing file in pieces from a thread of its own, so
  // the line may follow a part of that one.
  EXPECT_TRUE(std::regex_search(child.Err(),
                                std::regex("publish failed: topic=cameraOpt domain=161 elapsed=[0-9.]+(ns|µs|ms|s)\n")))
      << child.Err();
}

std::set<std::string> ShmFiles() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/dev/shm")) names.insert(entry.path().filename().string());
  return names;
}

TEST(SnapwickLibrary, RunsLeaveNoSharedMemoryBehind) {
  const std::vector<std::string> args = With(kNoWaits, {"--domain-id", "162"});
  ASSERT_EQ(RunSnapwick(args).status, 0);
  const std::set<std::string> after_one = ShmFiles();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(RunSnapwick(args).status, 0);
  EXPECT_EQ(ShmFiles(), after_one);
}

}  // namespace
}  // namespace snapwick_test
