/*
 * Checks the step from text to decision: settings become the prompt for the model, and the model's
 * reply becomes a list of alert types. The tests share one configuration with two enabled
 * categories and a disabled one, so the filter on enabled categories shows up throughout. A reply
 * is first read as JSON, with fences stripped and small damage repaired; a reply that cannot be
 * decoded goes to a keyword detector that gives the same result type. The time is passed in as a
 * constant, which makes whole results comparable.
 */
#include "llm/parse.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tovra/json.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::int64_t kNow = 1700000000;

// fire and smoke enabled, Knife disabled (capital letters: the keyword detector never finds it).
llm::LLMConfig Config() {
  llm::LLMConfig cfg;
  // The prompt is a format string: %s takes the category list and %% comes out as a single percent
  // sign.
  cfg.Prompt = "看图，类别：%s。只回答JSON，100%%。";
  cfg.Categories = {
      {.Code = "F", .CodeNumber = 11, .ID = "fire", .Name = "火焰", .Enabled = true},
      {.Code = "S", .CodeNumber = 12, .ID = "smoke", .Name = "烟雾", .Enabled = true},
      {.Code = "K", .CodeNumber = 13, .ID = "Knife", .Name = "刀具", .Enabled = false},
  };
  return cfg;
}

TEST(Settings, PromptListsEnabledCategoriesAndKeepsItsPercentSigns) {
  const llm::LLMConfig cfg = Config();
  EXPECT_EQ(llm::getDetectionPrompt(cfg), "看图，类别：火焰(fire)，烟雾(smoke)。只回答JSON，100%。");
  EXPECT_THAT(llm::GetEnabledCategories(cfg), ElementsAre("fire", "smoke"));

  struct Case {
    std::string prompt;
    std::string want;
  };
  // A prompt that does not fit its single string argument does not fail: the mismatch is written
  // into the text in the style of Go's fmt, for a wrong verb, a missing argument and an unused
  // one.
  const Case cases[] = {
      {"%d", "%!d(string=火焰(fire)，烟雾(smoke))"},
      {"%s %s", "火焰(fire)，烟雾(smoke) %!s(MISSING)"},
      {"no verb", "no verb%!(EXTRA string=火焰(fire)，烟雾(smoke))"},
  };
  for (const Case& c : cases) {
    llm::LLMConfig odd = cfg;
    odd.Prompt = c.prompt;
    EXPECT_EQ(llm::getDetectionPrompt(odd), c.want) << c.prompt;
  }
  // An empty category list is still formatted in, so the rest of the prompt stays intact.
  llm::LLMConfig none = cfg;
  for (auto& c : none.Categories) c.Enabled = false;
  EXPECT_EQ(llm::getDetectionPrompt(none), "看图，类别：。只回答JSON，100%。");
}

TEST(Settings, NamesMapOnlyToEnabledCategories) {
  const llm::LLMConfig cfg = Config();
  EXPECT_EQ(llm::getCategoryByChinese(cfg, "烟雾"), "smoke");
  EXPECT_EQ(llm::getCategoryByChinese(cfg, "刀具"), std::nullopt);
  // The lookup goes by display name, so an id is not found even though its category is enabled.
  EXPECT_EQ(llm::getCategoryByChinese(cfg, "fire"), std::nullopt);
}

TEST(Settings, LoadNamesWhatFailed) {
  support::TempDir dir;
  // The message carries the bare file name, not the temporary folder's path.
  auto missing = llm::LoadLLMConfig(dir / "llm.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "无法加载配置文件 llm.json");

  auto bad = llm::LoadLLMConfig(dir.Write("llm.json", R"({"categories": {"id": "fire"}})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("解析配置文件失败: json: cannot unmarshal object"));

  // Keys match whatever their case, and the unknown "extra" is ignored. The code number is 2^53 +
  // 1, which a double cannot hold: passing it through one would give 9007199254740992, so it must
  // be read as an integer.
  auto good = llm::LoadLLMConfig(dir.Write("llm.json", R"({"Categories": [{"ID": "fire", "codeNumber": 9007199254740993,
    "enabled": true, "extra": 1}], "prompt": "p %s"})"));
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_EQ(good->Categories.size(), 1u);
  EXPECT_EQ(good->Categories[0].ID, "fire");
  EXPECT_EQ(good->Categories[0].CodeNumber, 9007199254740993);
  EXPECT_EQ(good->Prompt, "p %s");
}

struct ReplyCase {
  std::string name;
  std::string reply;
  bool is_alert;
  std::vector<std::string> alert_types;
  std::string log;  // a line the parse must log ("" for none to look for)
};

TEST(Parse, RepliesGiveAlertsByTheRules) {
  // With no alert_types the list is built from the results: smoke is kept, Knife is dropped as
  // disabled, 火焰 is mapped to fire, and the last entry is skipped as not detected. That gives
  // smoke, fire in reply order, and the non-empty list alone makes it an alert.
  const std::string detected2 =
      R"({"results": [{"category": "smoke", "detected": true, "confidence": "high"},
                      {"category": "Knife", "detected": true},
                      {"category": "火焰", "detected": true},
                      {"category": "fire", "detected": false}]})";
  // An alert_types list in the reply wins over the results, even when it is empty. Its names
  // become ids, disabled or unknown entries fall out, and duplicates stay. An alert then follows
  // from is_alert or from a type that is left, so "gun" with is_alert true gives an alert without
  // types. The last two cases cannot be decoded as a whole, and their types come from the words
  // "fire" and "smoke" found in the raw text.
  const ReplyCase cases[] = {
      {"fenced", "```json\n{\"is_alert\": true, \"alert_types\": [\"fire\"]}\n```", true, {"fire"}, ""},
      {"prose around a fence", "看过了：\n```json\n{\"alert_types\": [\"smoke\"]}\n```\n以上。", true, {"smoke"}, ""},
      {"broken JSON repaired", "{alert_types: ['fire', 'smoke',], is_alert: true", true, {"fire", "smoke"},
       "fixed result: \n{\"alert_types\":[\"fire\",\"smoke\"],\"is_alert\":true}\n"},
      {"no alert_types: the detected results in order", detected2, true, {"smoke", "fire"}, ""},
      {"empty alert_types and is_alert false", R"({"results": [{"category": "fire", "detected": true}],
        "is_alert": false, "alert_types": []})", false, {}, ""},
      {"a name becomes its id", R"({"alert_types": ["烟雾", "fire", "烟雾"]})", true, {"smoke", "fire", "smoke"}, ""},
      {"a disabled category's id and name are dropped", R"({"is_alert": false, "alert_types": ["Knife", "刀具"]})",
       false, {}, ""},
      {"is_alert alone", R"({"is_alert": true, "alert_types": ["gun"]})", true, {}, ""},
      {"valid JSON then prose: manual", R"({"alert_types": ["fire"]} 确定有火焰)", true, {"fire"},
       "解析JSON失败: "},
      {"a member of the wrong kind: manual", R"({"is_alert": "yes", "alert_types": ["smoke"]})", true, {"smoke"},
       "解析JSON失败: "},
  };
  const llm::LLMConfig cfg = Config();
  for (const ReplyCase& c : cases) {
    support::LogCapture log;
    llm::ImageAnalysisResult r = llm::parseDetectionResult(cfg, c.reply, kNow);
    EXPECT_EQ(r.IsAlert, c.is_alert) << c.name;
    EXPECT_EQ(r.AlertTypes, c.alert_types) << c.name;
    EXPECT_EQ(r.Timestamp, kNow) << c.name;
    if (!c.log.empty()) {
      auto lines = log.Messages(logger::Level::Info);
      // Compared by prefix because the failure lines go on with the error text.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.log); }), 1)
          << c.name;
    }
  }
}

TEST(Parse, ResultKeepsTheReplysListAndWritesInItsOrder) {
  const llm::LLMConfig cfg = Config();
  // The reply's own top-level timestamp 5 gives way to the caller's time, while the 7 inside the
  // result entry is kept. The unknown "x" is dropped and the absent confidence and description are
  // written as empty strings.
  auto r = llm::parseDetectionResult(
      cfg, R"({"timestamp": 5, "results": [{"Category": "fire", "detected": true, "timestamp": 7, "x": 1}]})", kNow);
  EXPECT_EQ(tovra::ToString(r),
            R"({"results":[{"category":"fire","detected":true,"confidence":"","description":"","timestamp":7}],)"
            R"("timestamp":1700000000,"is_alert":true,"alert_types":["fire"]})");
  // An absent results list stays null, but alert_types is written as an empty list.
  auto none = llm::parseDetectionResult(cfg, R"({"is_alert": false})", kNow);
  EXPECT_EQ(tovra::ToString(none), R"({"results":null,"timestamp":1700000000,"is_alert":false,"alert_types":[]})");
}

TEST(Parse, ManualDetectorReadsKeywords) {
  struct Case {
    std::string text;
    std::vector<std::string> alert_types;
    std::string confidence;  // of the first detected category
  };
  // Latin keywords match in either case. 置信度高 gives high, "medium" or 可能 gives medium, and a bare
  // keyword gives low. A negation such as 未发现 or "no" cancels the detection even beside a high
  // confidence.
  const Case cases[] = {
      {"画面中有明显的火焰，置信度高", {"fire"}, "high"},
      {"FIRE and SMOKE visible, medium", {"fire", "smoke"}, "medium"},
      {"可能有烟雾", {"smoke"}, "medium"},
      {"smoke", {"smoke"}, "low"},
      {"未发现火焰，置信度高", {}, ""},
      {"no fire", {}, ""},
      {"发现刀具 knife，高", {}, ""},  // disabled, and its capital id is never found
  };
  const llm::LLMConfig cfg = Config();
  for (const Case& c : cases) {
    auto r = llm::parseDetectionResultManual(cfg, c.text, kNow);
    EXPECT_EQ(r.AlertTypes, c.alert_types) << c.text;
    EXPECT_EQ(r.IsAlert, !c.alert_types.empty()) << c.text;
    // The list is optional, so it has to be present before it is dereferenced below.
    ASSERT_TRUE(r.Results) << c.text;
    ASSERT_EQ(r.Results->size(), 2u) << c.text;  // one per enabled category
    for (const llm::DetectionResult& d : *r.Results) {
      EXPECT_EQ(d.Timestamp, kNow);
      if (d.Detected) {
        EXPECT_EQ(d.Confidence, c.confidence) << c.text;
        EXPECT_EQ(d.Description, d.Category == "fire" ? "检测到火焰" : "检测到烟雾");
      } else {
        EXPECT_EQ(d.Confidence, "low");
        EXPECT_EQ(d.Description, "");
      }
    }
  }
}

TEST(Parse, PlainTextRepliesGoThroughTheManualDetector) {
  const llm::LLMConfig cfg = Config();
  auto high = llm::parseDetectionResult(cfg, "图中有烟雾，可信度高", kNow);
  EXPECT_TRUE(high.IsAlert);
  EXPECT_THAT(high.AlertTypes, ElementsAre("smoke"));
  ASSERT_TRUE(high.Results);
  // Entries follow the order of the configured categories, so index 0 is fire and index 1 is
  // smoke.
  EXPECT_EQ((*high.Results)[1].Confidence, "high");
  auto none = llm::parseDetectionResult(cfg, "未发现火焰和烟雾", kNow);
  EXPECT_FALSE(none.IsAlert);
  EXPECT_THAT(none.AlertTypes, IsEmpty());
}

}  // namespace
