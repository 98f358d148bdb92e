// The analysis settings file "llm.json": loading, and what the pipeline asks of it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"
#include "tovra/error.hpp"

namespace llm {

// Reads and decodes one settings file: "无法加载配置文件 <name>" when it cannot be read,
// "解析配置文件失败: <error>" when it does not decode.
tovra::Result<LLMConfig> LoadLLMConfig(const std::filesystem::path& path);

// "llm.json" of the working directory, loaded on the first call for the life of the process;
// a failed load stays failed.
tovra::Result<std::shared_ptr<const LLMConfig>> getLLMConfig();

// The enabled category ids in file order.
std::vector<std::string> GetEnabledCategories(const LLMConfig& cfg);

// The prompt with "name(id)" of every enabled category, joined by "，", in its "%s".
std::string getDetectionPrompt(const LLMConfig& cfg);

// The id of the first enabled category with this display name. Disabled ones are skipped: they
// must never raise an alert.
std::optional<std::string> getCategoryByChinese(const LLMConfig& cfg, std::string_view name);

// The first category with this id, enabled or not.
const CategoryConfig* FindCategory(const LLMConfig& cfg, std::string_view id);

}  // namespace llm
