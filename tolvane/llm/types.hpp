// Records of the image analysis: the settings file, the application's request lines, the tasks
// and the model's verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tovra/json.hpp"

namespace llm {

// One category of "llm.json".
struct CategoryConfig {
  std::string Code;
  std::int64_t CodeNumber = 0;  // alarm type of the upload
  std::string ID;               // the key the model is to name
  std::string Name;             // display name, also accepted from the model
  bool Enabled = false;
  static constexpr auto Fields() {
    using Self = CategoryConfig;
    return std::tuple{TOVRA_FIELD(Code, "code"), TOVRA_FIELD(CodeNumber, "codeNumber"), TOVRA_FIELD(ID, "id"),
                      TOVRA_FIELD(Name, "name"), TOVRA_FIELD(Enabled, "enabled")};
  }
};

// "llm.json": the categories in the order they are put to the model, and the prompt whose one
// "%s" receives their list.
struct LLMConfig {
  std::vector<CategoryConfig> Categories;
  std::string Prompt;
  static constexpr auto Fields() {
    using Self = LLMConfig;
    return std::tuple{TOVRA_FIELD(Categories, "categories"), TOVRA_FIELD(Prompt, "prompt")};
  }
};

// The JSON of an analysis request line of the application.
struct LLMMessage {
  std::int64_t TaskID = 0;
  std::int64_t CurrentTime = 0;  // milliseconds
  std::int64_t StartTime = 0;
  std::int64_t EndTime = 0;
  std::string Thumbnail;  // the image file
  tovra::Value Data;
  static constexpr auto Fields() {
    using Self = LLMMessage;
    return std::tuple{TOVRA_FIELD(TaskID, "taskId"),       TOVRA_FIELD(CurrentTime, "currentTime"),
                      TOVRA_FIELD(StartTime, "startTime"), TOVRA_FIELD(EndTime, "endTime"),
                      TOVRA_FIELD(Thumbnail, "thumbnail"), TOVRA_FIELD(Data, "data")};
  }
};

struct AnalyzeRequest {
  std::vector<std::string> Images;
  std::int64_t CurrentTime = 0;
};

struct Task {
  std::string FileName;
  AnalyzeRequest Req;
};

// One category's verdict.
struct DetectionResult {
  std::string Category;
  bool Detected = false;
  std::string Confidence;  // "high", "medium" or "low"
  std::string Description;
  std::int64_t Timestamp = 0;
  static constexpr auto Fields() {
    using Self = DetectionResult;
    return std::tuple{TOVRA_FIELD(Category, "category"), TOVRA_FIELD(Detected, "detected"),
                      TOVRA_FIELD(Confidence, "confidence"), TOVRA_FIELD(Description, "description"),
                      TOVRA_FIELD(Timestamp, "timestamp")};
  }
};

// The verdict on one image, also the "data" of its uploads.
struct ImageAnalysisResult {
  std::optional<std::vector<DetectionResult>> Results;  // null when the reply had none
  std::int64_t Timestamp = 0;                           // Unix seconds of parsing
  bool IsAlert = false;
  std::vector<std::string> AlertTypes;
  static constexpr auto Fields() {
    using Self = ImageAnalysisResult;
    return std::tuple{TOVRA_FIELD(Results, "results"), TOVRA_FIELD(Timestamp, "timestamp"),
                      TOVRA_FIELD(IsAlert, "is_alert"), TOVRA_FIELD(AlertTypes, "alert_types")};
  }
};

struct AnalyzeResponse {
  bool Success = false;
  std::optional<ImageAnalysisResult> Result;
  std::string Error;
  int FrameCount = 0;
};

}  // namespace llm
