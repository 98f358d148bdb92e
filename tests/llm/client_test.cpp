#include "llm/client.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "llm/settings.hpp"
#include "support/model_server.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tovra/base64.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The %s in the prompt takes the enabled categories and %% becomes a single percent sign. Smoke is
// disabled, so the prompt sent reads 找出：火焰(fire)，100%.
llm::LLMConfig Categories() {
  llm::LLMConfig cfg;
  cfg.Prompt = "找出：%s，100%%";
  cfg.Categories = {{.CodeNumber = 1, .ID = "fire", .Name = "火焰", .Enabled = true},
                    {.CodeNumber = 2, .ID = "smoke", .Name = "烟雾", .Enabled = false}};
  return cfg;
}

void SetModel(const std::string& model, int maxTokens, const std::string& effort) {
  config::UpdateCfg([&](config::Config& c) {
    c.DoubaoSeed.Model = model;
    c.DoubaoSeed.MaxTokens = maxTokens;
    c.DoubaoSeed.ReasoningEffort = effort;
    return true;
  });
}

// The span views the characters of the text as bytes without copying them; the text outlives the
// call.
std::string Base64Of(const std::string& text) {
  return tovra::EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Client, RequestCarriesEveryImageThePromptAndTheSettings) {
  struct Image {
    std::string name;
    std::string mime;
  };
  // The type follows the extension, whatever its case, and falls back to JPEG for an unknown or
  // absent one. Two names are traps: the dot in dir.png/h belongs to the folder and must not
  // count, while .bmp counts as an extension although nothing stands before the dot.
  const std::vector<Image> images = {
      {"a.PNG", "image/png"},      {"b.bmp", "image/bmp"},    {"c.gif", "image/gif"},
      {"d.jpg", "image/jpeg"},     {"e.jpeg", "image/jpeg"},  {"f.webp", "image/jpeg"},
      {"none", "image/jpeg"},      {"dir.png/h", "image/jpeg"}, {".bmp", "image/bmp"},
  };
  support::TempDir dir;
  std::filesystem::create_directories(dir / "dir.png");
  llm::AnalyzeRequest req{.CurrentTime = 1};
  std::vector<std::string> contents;
  // The nine lengths run from 20 to 28. Divided by 3 they leave 2, 0 and 1 in turn, which gives
  // base64 endings with one, no and two padding signs.
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Bytes of every value, so that the whole alphabet and the padding are exercised.
    std::string bytes(20 + i, '\0');
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 37 + i) & 0xff);
    req.Images.push_back(dir.Write(images[i].name, bytes).string());
    contents.push_back(bytes);
  }
  // The missing file goes between two good ones, so that skipping it shows up if it ends the
  // reading or upsets the order of the rest.
  req.Images.insert(req.Images.begin() + 1, (dir / "missing.jpg").string());

  support::ModelServer server;
  server.Reply(R"({"is_alert": false, "alert_types": []})");
  SetModel("vision-1", 2048, "low");
  support::LogCapture log;
  llm::LLMClient client(server.Address(), "sk-test");
  llm::AnalyzeResponse res = client.Analyze(tovra::Context::Background(), Categories(), req);
  ASSERT_TRUE(res.Success) << res.Error;
  // Counts the paths asked for, the unreadable one included: 9 images and 1 missing file.
  EXPECT_EQ(res.FrameCount, 10);
  EXPECT_EQ(log.Messages(logger::Level::Warn).size(), 1u);
  EXPECT_THAT(log.Messages(logger::Level::Warn).at(0),
              HasSubstr("读取图片失败: " + (dir / "missing.jpg").string() + ", 错误: 读取图片失败: open "));

  auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.path, "/api/v3/chat/completions");
  EXPECT_EQ(call.authorization, "Bearer sk-test");
  EXPECT_EQ(call.contentType, "application/json");
  const tovra::Value& body = call.body;
  EXPECT_EQ(body["model"], "vision-1");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["reasoning_effort"], "low");
  ASSERT_EQ(body["messages"].size(), 1u);
  const tovra::Value& message = body["messages"][0];
  EXPECT_EQ(message["role"], "user");
  const tovra::Value& parts = message["content"];
  // One part for each image that could be read and one for the prompt; the missing file leaves no
  // empty part behind.
  ASSERT_EQ(parts.size(), images.size() + 1);
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(parts[i]["type"], "image_url") << images[i].name;
    EXPECT_EQ(parts[i]["image_url"]["detail"], "low") << images[i].name;
    EXPECT_EQ(parts[i]["image_url"]["url"], "data:" + images[i].mime + ";base64," + Base64Of(contents[i]))
        << images[i].name;
  }
  EXPECT_EQ(parts.back(), (tovra::Value{{"type", "text"}, {"text", "找出：火焰(fire)，100%"}}));
}

TEST(Client, ZeroTokensAndNoEffortAreLeftOutAndTheModelFollowsTheConfiguration) {
  support::ModelServer server;
  server.Reply(R"({"is_alert": false})");
  config::UpdateCfg([&](config::Config& c) {
    c.DoubaoSeed.Address = server.Address() + "/";  // one "/" between it and the path all the same
    c.DoubaoSeed.APIKey = "sk-first";
    return true;
  });
  SetModel("m1", 0, "");
  support::TempDir dir;
  const llm::AnalyzeRequest req{.Images = {dir.Write("a.jpg", "x").string()}};
  // The client keeps the address and key it was made with, so both must be configured before the
  // first GetClient call. No other test in this file calls it.
  ASSERT_TRUE(llm::GetClient()->Analyze(tovra::Context::Background(), Categories(), req).Success);

  // Address and key were read when the client was made; the model is read at each call.
  config::UpdateCfg([&](config::Config& c) {
    c.DoubaoSeed.Address = "http://127.0.0.1:1/elsewhere";
    c.DoubaoSeed.APIKey = "sk-second";
    return true;
  });
  SetModel("m2", 16, "high");
  ASSERT_TRUE(llm::GetClient()->Analyze(tovra::Context::Background(), Categories(), req).Success);

  auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v3/chat/completions");
  EXPECT_EQ(calls[0].body["model"], "m1");
  // The fields must be absent from the body, not sent as 0 or as an empty text.
  EXPECT_FALSE(calls[0].body.contains("max_tokens"));
  EXPECT_FALSE(calls[0].body.contains("reasoning_effort"));
  EXPECT_EQ(calls[1].authorization, "Bearer sk-first");
  EXPECT_EQ(calls[1].body["model"], "m2");
  EXPECT_EQ(calls[1].body["max_tokens"], 16);
  EXPECT_EQ(calls[1].body["reasoning_effort"], "high");
}

// A model address that redirects to another port: the key and the images never go there.
TEST(Client, ARedirectToAnotherPortReachesNothingThere) {
  support::ModelServer model;
  support::HttpServer front;
  front.Routes().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // Status 307 asks the client to repeat the same method and body, so following it would send
    // the POST with the images to the other server.
    res.set_redirect(model.Server().Url(req.path), 307);
  });
  front.Start();
  support::TempDir dir;
  const llm::AnalyzeRequest req{.Images = {dir.Write("a.jpg", "x").string()}};
  support::LogCapture log;
  llm::LLMClient client(front.Url("/api/v3"), "sk-test");
  llm::AnalyzeResponse res = client.Analyze(tovra::Context::Background(), Categories(), req);
  EXPECT_FALSE(res.Success);
  EXPECT_EQ(res.Error, "Post \"" + front.Url("/api/v3/chat/completions") + "\": 307 Temporary Redirect");
  EXPECT_TRUE(model.Calls().empty());
  // Stronger than the missing call above: not even a connection was opened.
  EXPECT_EQ(model.Server().Connections(), 0);
}

TEST(Client, FailedCallsAreNoSuccess) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    std::string error;  // start of the response's error
  };
  // A reply without the choices field is treated like one with an empty list. The last case
  // answers after 3000 ms, well past the 300 ms limit given to the client; its expected start is
  // empty and matches every text, so the separate check for a non-empty error is what counts
  // there.
  const Case cases[] = {
      {"no choices", 200, R"({"choices": []})", 0ms, "API返回为空"},
      {"choices null", 200, R"({"id": "x"})", 0ms, "API返回为空"},
      {"status 500", 500, "boom", 0ms, "500 Internal Server Error boom"},
      {"no chat reply", 200, R"({"choices": "none"})", 0ms, "json: cannot unmarshal string"},
      {"after the limit", 200, R"({"choices": []})", 3000ms, ""},
  };
  support::TempDir dir;
  const llm::AnalyzeRequest req{.Images = {dir.Write("a.jpg", "x").string()}};
  for (const Case& c : cases) {
    support::ModelServer server;
    server.Answer(c.status, c.body, c.delay);
    support::LogCapture log;
    llm::LLMClient client(server.Address(), "k", 300ms);
    llm::AnalyzeResponse res = client.Analyze(tovra::Context::Background(), Categories(), req);
    EXPECT_FALSE(res.Success) << c.name;
    EXPECT_FALSE(res.Result) << c.name;
    EXPECT_TRUE(res.Error.starts_with(c.error)) << c.name << ": " << res.Error;
    EXPECT_FALSE(res.Error.empty()) << c.name;
    // An empty answer arrived properly, so the line about a failed request is expected for the
    // other cases alone.
    if (c.error != "API返回为空") {
      EXPECT_EQ(log.Count("发送请求失败: " + res.Error), 1u) << c.name;
    }
  }

  // Nothing listening.
  int port;
  {
    // Starting a server and letting it go yields a port that was free a moment ago; the number has
    // to be read before the server is destroyed.
    support::HttpServer gone;
    gone.Start();
    port = gone.Port();
  }
  llm::LLMClient client("http://127.0.0.1:" + std::to_string(port), "k", 300ms);
  llm::AnalyzeResponse res = client.Analyze(tovra::Context::Background(), Categories(), req);
  EXPECT_FALSE(res.Success);
  EXPECT_FALSE(res.Error.empty());

  // This client points at the dead port, so the message about missing images, instead of a
  // connection error, shows that the request is refused before anything is sent.
  llm::AnalyzeResponse none = client.Analyze(tovra::Context::Background(), Categories(), {});
  EXPECT_FALSE(none.Success);
  EXPECT_EQ(none.Error, "没有提供图片");
}

}  // namespace
