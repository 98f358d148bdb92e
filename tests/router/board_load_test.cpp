// The NPU and RGA loads come from the board's debug files: this machine has none, so the test
// runs itself again in a private mount namespace with a tmpfs over /sys/kernel/debug that holds
// the files it writes.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_server.hpp"
#include "sys/sys.hpp"

namespace {

constexpr const char* kInside = "TOLVANE_BOARD_LOAD_INSIDE";
const std::filesystem::path kDebug = "/sys/kernel/debug";

void WriteLoad(const std::string& name, const std::string& text) {
  std::filesystem::create_directories(kDebug / name);
  std::ofstream(kDebug / name / "load") << text;
}

nlohmann::json Info(apitest::ApiServer& api) {
  auto res = api.Client()->Get("/web/dashboard/system/info");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200);
  return nlohmann::json::parse(res->body);
}

// Runs `command` and gives its exit status and output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string output;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void InsideTheNamespace() {
  ASSERT_EQ(mount("tmpfs", kDebug.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  apitest::UseConfig();
  apitest::ApiServer api;

  // No debug files: the two keys are left out and the rest still answers.
  nlohmann::json info = Info(api);
  EXPECT_FALSE(info.contains("npu"));
  EXPECT_FALSE(info.contains("rga"));
  EXPECT_TRUE(info.contains("memory"));
  EXPECT_EQ(sys::GetNpuInfo().error().Text(), "exit status 1");
  EXPECT_EQ(sys::GetRgaInfo().error().Text(), "exit status 1");

  WriteLoad("rknpu", "NPU load:  Core0:  35%, Core1:  0%,\n");
  WriteLoad("rkrga",
            "num of scheduler = 1\n"
            "================= load ==================\n"
            "scheduler[0]: rga3_core0\n"
            "\t load = 7%\n"
            "-----------------------------------\n"
            "process 0: pid = 321, name: app\n");
  info = Info(api);
  EXPECT_EQ(info["npu"], nlohmann::json::parse(R"({"Core0":35,"Core1":0})"));
  EXPECT_EQ(info["rga"], nlohmann::json::parse(
                             R"({"schedulers":[{"index":0,"name":"rga3_core0","load":7}],"processes":[{"pid":321,"name":"app"}]})"));

  // Files without a usable line: no "npu"; an RGA reading without entries has null lists.
  WriteLoad("rknpu", "NPU load: idle\n");
  WriteLoad("rkrga", "");
  info = Info(api);
  EXPECT_FALSE(info.contains("npu"));
  EXPECT_EQ(info["rga"], nlohmann::json::parse(R"({"schedulers":null,"processes":null})"));
  EXPECT_EQ(sys::GetNpuInfo().error().Text(), "未匹配到任何NPU Core负载数据");

  WriteLoad("rknpu", "Core0:  99999999999%\n");
  EXPECT_EQ(sys::GetNpuInfo().error().Text(),
            "Core0的负载数值[99999999999]转换为整数失败：parsing \"99999999999\": value out of range");
}

TEST(BoardLoad, NpuAndRgaComeFromTheDebugFiles) {
  if (std::getenv(kInside) != nullptr) {
    InsideTheNamespace();
    return;
  }
  if (auto [status, output] = RunCommand("unshare -m true"); status != 0) {
    GTEST_SKIP() << "a private mount namespace is not permitted here (unshare -m): " << output;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto [status, output] = RunCommand(std::string(kInside) + "=1 unshare -m --propagation private " + self +
                              " --gtest_filter=BoardLoad.NpuAndRgaComeFromTheDebugFiles");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
