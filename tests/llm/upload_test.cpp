// Alerts of the pipeline reach a stand-in platform through the agent's upload pool.
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "llm/process.hpp"
#include "platform/feedback.hpp"
#include "support/alarm_upload_server.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// In milliseconds. The upload is expected to carry 1700000555, so the 999 ms are cut off and not
// rounded up.
constexpr std::int64_t kTime = 1700000555999;

// Connects a pipeline to two local servers: the model, whose reply decides the alert types, and
// the platform, which records what the upload pool sends.
class Uploads : public ::testing::Test {
 protected:
  Uploads() {
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->ServerAddress = platform.Address();
    cfg->SerialNumber = "SN-1";
    // Installed before the feedback object is made and started, so the local server's address and
    // the serial number are in place from its first moment.
    config::SetCfg(cfg);
    feedback = platform::NewFeedback();
    feedback->Start();
    auto settings = std::make_shared<llm::LLMConfig>();
    settings->Prompt = "%s";
    settings->Categories = {{.CodeNumber = 31, .ID = "fire", .Name = "火焰", .Enabled = true},
                            {.CodeNumber = 32, .ID = "smoke", .Name = "烟雾", .Enabled = true}};
    // The lambda holds its own shared_ptr, so the settings live on after the constructor and each
    // call gives the same object.
    pipeline.settings = [settings] { return tovra::Result<std::shared_ptr<const llm::LLMConfig>>(settings); };
    // Makes a new client at each call. It reads the model's address through this, so the pipeline
    // must not be used once the fixture is gone.
    pipeline.client = [this] { return std::make_shared<llm::LLMClient>(model.Address(), "k"); };
  }
  // A destructor's body runs before the members are destroyed, so the pool is closed while the
  // server and the log capture still exist.
  ~Uploads() override { feedback->Close(); }

  llm::Task TaskFor(const fs::path& image) const {
    return {.FileName = image.string(), .Req = {.Images = {image.string()}, .CurrentTime = kTime}};
  }
  // The upload's "data" with its timestamp as 0.
  static std::string Data(const support::AlarmUploadServer::Upload& up) {
    // The timestamp is the time of the run, so it is blanked for comparison. Only ten digits
    // starting with 1 match: a value in milliseconds would stay as it is and fail the test.
    return std::regex_replace(up.Part("data").content, std::regex(R"("timestamp":1\d{9},"is_alert")"),
                              R"("timestamp":0,"is_alert")");
  }

  support::LogCapture log;
  support::TempDir dir;
  support::ModelServer model;
  support::AlarmUploadServer platform;
  std::shared_ptr<platform::Feedback> feedback;
  llm::Pipeline pipeline;  // the real upload pool
  tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
};

TEST_F(Uploads, OneAlertTypeIsOneUploadOfTheRenamedImageWhichIsThenDeleted) {
  model.Reply(R"({"alert_types": ["smoke"]})");
  const fs::path image = dir.Write("a.jpg", "jpeg \x01\x02 bytes");
  llm::processTask(pipeline, ctx, TaskFor(image));
  // The upload and the deletion of the image are not tied to the return of processTask, so both
  // are waited for.
  ASSERT_TRUE(platform.WaitForUploads(1));
  ASSERT_TRUE(support::WaitUntil([&] { return fs::is_empty(dir.Path()); })) << "the image stays";

  const auto up = platform.Uploads().at(0);
  EXPECT_EQ(up.path, "/api/alarm/ai/upload");
  EXPECT_EQ(up.Part("serialNumber").content, "SN-1");
  EXPECT_EQ(up.Part("type").content, "32");
  EXPECT_EQ(up.Part("happenTime").content, "1700000555");
  EXPECT_EQ(Data(up), R"({"results":null,"timestamp":0,"is_alert":true,"alert_types":["smoke"]})");
  // The new name is the old one with its extension, then an underscore and the alert type, then
  // .jpg.
  EXPECT_EQ(up.Part("fullImage").filename, "a.jpg_smoke.jpg");
  EXPECT_EQ(up.Part("fullImage").content, "jpeg \x01\x02 bytes");
  std::this_thread::sleep_for(1500ms);  // the pool looks every second: nothing more comes
  EXPECT_EQ(platform.Uploads().size(), 1u);
}

TEST_F(Uploads, EveryUploadOfSeveralAlertTypesCarriesTheImage) {
  model.Reply(R"({"alert_types": ["fire", "smoke"]})");
  llm::processTask(pipeline, ctx, TaskFor(dir.Write("b.jpg", "img")));
  ASSERT_TRUE(platform.WaitForUploads(2));
  ASSERT_TRUE(support::WaitUntil([&] { return fs::is_empty(dir.Path()); }));
  const auto ups = platform.Uploads();
  // The uploads arrive in the order of the alert types in the model's reply.
  EXPECT_EQ(ups[0].Part("type").content, "31");
  EXPECT_EQ(ups[1].Part("type").content, "32");
  for (const auto& up : ups) {
    // The image is renamed once, with both types in its name, and the two uploads share that file.
    // It may be deleted only after the second has read it.
    EXPECT_EQ(up.Part("fullImage").filename, "b.jpg_fire_smoke.jpg");
    EXPECT_EQ(up.Part("fullImage").content, "img");
    EXPECT_EQ(Data(up), R"({"results":null,"timestamp":0,"is_alert":true,"alert_types":["fire","smoke"]})");
  }
  EXPECT_EQ(log.Count("upload full image failed, err: "), 0u);
}

TEST_F(Uploads, FailedMoveStillUploadsTheImage) {
  model.Reply(R"({"alert_types": ["fire"]})");
  // The name of 250 characters is itself valid, but "_fire.jpg" adds 9 and makes 259, so the
  // rename fails.
  const fs::path image = dir.Write(std::string(250, 'p'), "img");  // the new name passes 255 bytes
  llm::processTask(pipeline, ctx, TaskFor(image));
  ASSERT_TRUE(platform.WaitForUploads(1));
  ASSERT_TRUE(support::WaitUntil([&] { return fs::is_empty(dir.Path()); }));
  const auto up = platform.Uploads().at(0);
  // The upload falls back to the original path, and the deletion checked above applies to that
  // path too.
  EXPECT_EQ(up.Part("fullImage").filename, image.filename().string());
  EXPECT_EQ(up.Part("fullImage").content, "img");
}

TEST_F(Uploads, TypesWithoutACategorySendNothingAndKeepTheRenamedImage) {
  const fs::path image = dir.Write("c.jpg", "img");
  // Called directly, without the model. "gun" matches neither the fire nor the smoke category.
  llm::handleAnalysis(ctx, *pipeline.settings().value(), TaskFor(image),
                      {.Timestamp = 1, .IsAlert = true, .AlertTypes = {"gun"}}, pipeline.push);
  // Longer than the one second between two looks of the pool, so an upload put there by mistake
  // would have arrived.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(platform.Uploads().empty());
  EXPECT_EQ(support::ReadFile(dir / "c.jpg_gun.jpg"), "img");
}

}  // namespace
