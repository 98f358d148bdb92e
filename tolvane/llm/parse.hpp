// Reading the model's verdict: strict JSON first, a keyword detector for anything else.
#pragma once

#include <cstdint>
#include <string_view>

#include "llm/types.hpp"

namespace llm {

// The verdict of a model reply; `now` (Unix seconds) stamps the result.
ImageAnalysisResult parseDetectionResult(const LLMConfig& cfg, std::string_view content, std::int64_t now);

// The keyword verdict of a text that is no usable JSON: one detection per enabled category.
ImageAnalysisResult parseDetectionResultManual(const LLMConfig& cfg, std::string_view text, std::int64_t now);

}  // namespace llm
