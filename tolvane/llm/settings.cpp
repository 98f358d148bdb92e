/*
 * Reads the JSON settings and answers lookups over their category list. getLLMConfig calls
 * LoadLLMConfig once and gives its callers one shared, immutable object; the remaining helpers
 * depend only on the configuration passed in, so they take no lock.
 */
#include "llm/settings.hpp"

#include <mutex>

#include "tovra/files.hpp"
#include "tovra/format.hpp"
#include "tovra/json.hpp"

namespace llm {

tovra::Result<LLMConfig> LoadLLMConfig(const std::filesystem::path& path) {
  auto bytes = tovra::ReadFileToByte(path);
  if (!bytes) return tovra::Fail("无法加载配置文件 " + path.filename().string());
  LLMConfig cfg;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto st = tovra::Unmarshal(text, cfg); !st) return tovra::Fail(tovra::Sprintf("解析配置文件失败: %v", st.error()));
  return cfg;
}

tovra::Result<std::shared_ptr<const LLMConfig>> getLLMConfig() {
  static std::once_flag once;
  static tovra::Result<std::shared_ptr<const LLMConfig>> loaded;
  // Concurrent first callers wait here until `loaded` is written. After that it is only read, so
  // the return needs no mutex.
  std::call_once(once, [] {
    auto cfg = LoadLLMConfig("llm.json");
    if (cfg) {
      loaded = std::make_shared<const LLMConfig>(std::move(*cfg));
    } else {
      loaded = std::unexpected(cfg.error());
    }
  });
  return loaded;
}

std::vector<std::string> GetEnabledCategories(const LLMConfig& cfg) {
  std::vector<std::string> ids;
  for (const CategoryConfig& c : cfg.Categories) {
    if (c.Enabled) ids.push_back(c.ID);
  }
  return ids;
}

std::string getDetectionPrompt(const LLMConfig& cfg) {
  std::string list;
  for (const CategoryConfig& c : cfg.Categories) {
    if (!c.Enabled) continue;
    if (!list.empty()) list += "，";
    list += tovra::Sprintf("%s(%s)", c.Name, c.ID);
  }
  // The prompt itself is the format string. Enabled entries Fire/f1 and Smoke/s1 give the list
  // "Fire(f1)，Smoke(s1)".
  return tovra::Sprintf(cfg.Prompt, list);
}

std::optional<std::string> getCategoryByChinese(const LLMConfig& cfg, std::string_view name) {
  for (const CategoryConfig& c : cfg.Categories) {
    if (c.Enabled && c.Name == name) return c.ID;
  }
  return std::nullopt;
}

const CategoryConfig* FindCategory(const LLMConfig& cfg, std::string_view id) {
  for (const CategoryConfig& c : cfg.Categories) {
    // The pointer refers into cfg.Categories, so it is valid only while `cfg` lives and that
    // vector is unchanged.
    if (c.ID == id) return &c;
  }
  return nullptr;
}

}  // namespace llm
