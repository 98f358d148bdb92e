/*
 * Turns the text of a model reply into an ImageAnalysisResult. The text goes through ParseToJson,
 * is repaired if it does not begin with a JSON value, and is then unmarshalled; if that fails, the
 * keyword search judges it instead, so the caller gets a result either way. On the JSON path alert
 * names are reduced to category IDs of the configuration. Both paths stamp the result with the
 * caller's time.
 */
#include "llm/parse.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "llm/settings.hpp"
#include "logger/log.hpp"
#include "logger/stacktrace.hpp"
#include "tovra/format.hpp"
#include "tovra/json.hpp"
#include "tovra/repair.hpp"

namespace llm {
namespace {

// The members of a reply that are read; the model's timestamp is not.
struct Reply {
  // Absent stays distinct from an empty list and is handed on as such.
  std::optional<std::vector<DetectionResult>> Results;
  bool IsAlert = false;
  std::optional<std::vector<std::string>> AlertTypes;  // absent or null: taken from the results
  static constexpr auto Fields() {
    using Self = Reply;
    return std::tuple{TOVRA_FIELD(Results, "results"), TOVRA_FIELD(IsAlert, "is_alert"),
                      TOVRA_FIELD(AlertTypes, "alert_types")};
  }
};

// Accepts any well-formed value; only whether one is there counts.
struct Acceptor {
  using number_integer_t = tovra::Value::number_integer_t;
  using number_unsigned_t = tovra::Value::number_unsigned_t;
  using number_float_t = tovra::Value::number_float_t;
  using string_t = tovra::Value::string_t;
  using binary_t = tovra::Value::binary_t;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false ends the parse, and sax_parse then reports false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Whether the text starts with one complete JSON value; what follows it is not looked at.
bool BeginsWithValue(std::string_view text) {
  Acceptor acceptor;
  return tovra::Value::sax_parse(text.begin(), text.end(), &acceptor, tovra::Value::input_format_t::json,
                                 /*strict=*/false);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (Contains(text, w)) return true;
  }
  return false;
}

std::string Repair(const std::string& text) {
  // A throwing repair must not end the analysis: the empty string returned then goes on to
  // Unmarshal like any other text.
  try {
    std::string fixed = tovra::RepairJSON(text);
    logger::Log().Infof("fixed result: \n%s\n", fixed);
    return fixed;
  } catch (const std::exception& e) {
    logger::Log().Infof("json process exits from a panic: %v\nStack trace: %s\n", std::string(e.what()),
                        logger::CurrentStack());
  } catch (...) {
    logger::Log().Infof("json process exits from a panic: %v\nStack trace: %s\n", std::string("unknown failure"),
                        logger::CurrentStack());
  }
  return {};
}

}  // namespace

ImageAnalysisResult parseDetectionResult(const LLMConfig& cfg, std::string_view content, std::int64_t now) {
  std::string text = tovra::ParseToJson(content);
  // Only text that does not begin with a complete value is repaired, so a well-formed reply is not
  // rewritten.
  if (!BeginsWithValue(text)) text = Repair(text);

  Reply reply;
  if (auto st = tovra::Unmarshal(text, reply); !st) {
    logger::Log().Infof("解析JSON失败: %v, JSON: %s", st.error(), text);
    return parseDetectionResultManual(cfg, text, now);
  }

  std::vector<std::string> named;
  // A list that is present wins even when empty: with "alert_types":[] a result marked detected
  // adds no type, and is_alert alone decides. Only an absent or null list is derived from the
  // results.
  if (reply.AlertTypes) {
    named = *reply.AlertTypes;
  } else if (reply.Results) {
    for (const DetectionResult& r : *reply.Results) {
      if (r.Detected) named.push_back(r.Category);
    }
  }
  const std::vector<std::string> enabled = GetEnabledCategories(cfg);
  std::vector<std::string> kept;
  for (const std::string& type : named) {
    // Enabled IDs are kept as they are; other names are tried as Chinese names and replaced by
    // their ID; what matches neither is dropped. Order and duplicates stay.
    if (std::find(enabled.begin(), enabled.end(), type) != enabled.end()) {
      kept.push_back(type);
    } else if (auto id = getCategoryByChinese(cfg, type)) {
      kept.push_back(*id);
    }
  }

  ImageAnalysisResult result;
  result.Results = std::move(reply.Results);
  result.Timestamp = now;
  // A recognised type raises the alert even when is_alert is false, while is_alert true holds even
  // with no type kept. `kept` must be read here, before the next line moves it away.
  result.IsAlert = reply.IsAlert || !kept.empty();
  result.AlertTypes = std::move(kept);
  return result;
}

ImageAnalysisResult parseDetectionResultManual(const LLMConfig& cfg, std::string_view text, std::int64_t now) {
  static constexpr std::array<std::string_view, 9> kNegative = {"没有", "未", "不", "无", "no", "not", "without",
                                                               "不存在", "未发现"};
  static constexpr std::array<std::string_view, 3> kHigh = {"高", "high", "确定"};
  static constexpr std::array<std::string_view, 3> kMedium = {"中", "medium", "可能"};

  const std::string lower = tovra::ToLower(text);
  // Judged once for the whole text by substring: "no helmet" contains "no", so each category comes
  // out undetected with confidence low.
  const bool negative = ContainsAny(lower, kNegative);
  ImageAnalysisResult result;
  // Makes the list present, so that with no enabled category it is empty rather than absent.
  result.Results.emplace();
  result.Timestamp = now;
  for (const CategoryConfig& c : cfg.Categories) {
    if (!c.Enabled) continue;
    const std::string& name = FindCategory(cfg, c.ID)->Name;
    DetectionResult d;
    d.Category = c.ID;
    d.Timestamp = now;
    d.Detected = !negative && (Contains(lower, c.ID) || Contains(lower, name));
    if (d.Detected) {
      d.Description = tovra::Sprintf("检测到%s", name);
      // High words are tested first, so a text with both "可能" and "确定" gives high; with neither
      // kind it is low.
      d.Confidence = ContainsAny(lower, kHigh) ? "high" : ContainsAny(lower, kMedium) ? "medium" : "low";
      result.IsAlert = true;
      result.AlertTypes.push_back(c.ID);
    } else {
      d.Confidence = "low";
    }
    result.Results->push_back(std::move(d));
  }
  return result;
}

}  // namespace llm
