/*
 * Asks a vision model over HTTP about a set of image files. Analyze builds the prompt from the
 * settings, chatWithVision turns files and prompt into one chat request and extracts the text of
 * the answer, and the parser turns that text into a result. The structs here mirror just the JSON
 * members that are written or read. Failures travel as error values and end up in the response's
 * Error. GetClient shares one const client, whose address and key are fixed when it is made.
 */
#include "llm/client.hpp"

#include <ctime>
#include <mutex>
#include <span>
#include <tuple>

#include "config/config.hpp"
#include "llm/parse.hpp"
#include "llm/settings.hpp"
#include "logger/log.hpp"
#include "tovra/base64.hpp"
#include "tovra/files.hpp"
#include "tovra/format.hpp"
#include "tovra/http.hpp"
#include "tovra/json.hpp"

namespace llm {
namespace {

struct ChatMessage {
  std::string role;
  // A generic value, as the request puts an array of parts here where a text-only message could
  // use a string.
  tovra::Value content;
  static constexpr auto Fields() {
    using Self = ChatMessage;
    return std::tuple{TOVRA_FIELD(role, "role"), TOVRA_FIELD(content, "content")};
  }
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  // Zero here, like an empty reasoning_effort, leaves the member out of the request.
  int max_tokens = 0;
  std::string reasoning_effort;
  static constexpr auto Fields() {
    using Self = ChatRequest;
    return std::tuple{TOVRA_FIELD(model, "model"), TOVRA_FIELD(messages, "messages"),
                      TOVRA_FIELD(max_tokens, "max_tokens").OmitEmpty(),
                      TOVRA_FIELD(reasoning_effort, "reasoning_effort").OmitEmpty()};
  }
};

struct ReplyMessage {
  std::string content;
  static constexpr auto Fields() {
    using Self = ReplyMessage;
    return std::tuple{TOVRA_FIELD(content, "content")};
  }
};

struct Choice {
  ReplyMessage message;
  static constexpr auto Fields() {
    using Self = Choice;
    return std::tuple{TOVRA_FIELD(message, "message")};
  }
};

struct ChatResponse {
  std::vector<Choice> choices;
  static constexpr auto Fields() {
    using Self = ChatResponse;
    return std::tuple{TOVRA_FIELD(choices, "choices")};
  }
};

constexpr std::string_view kEmptyReply = "API返回为空";

std::string JoinURL(const std::string& base, std::string_view path) {
  // Trailing slashes go first, so "base/v1//" and "base/v1" both give "base/v1/chat/completions".
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(path);
}

}  // namespace

LLMClient::LLMClient(std::string address, std::string apiKey, std::chrono::nanoseconds timeout)
    : url_(JoinURL(address, "/chat/completions")), apiKey_(std::move(apiKey)), timeout_(timeout) {}

tovra::Result<std::string> LLMClient::chatWithVision(const tovra::ContextPtr& ctx,
                                                     const std::vector<std::string>& images,
                                                     const std::string& prompt) const {
  tovra::Value parts = tovra::Value::array();
  for (const std::string& image : images) {
    // A file that cannot be read is logged and skipped, and the request goes on without it.
    auto url = readImageAsBase64(image);
    if (!url) {
      logger::Log().Warnf("读取图片失败: %s, 错误: %v", image, url.error());
      continue;
    }
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(*url)}, {"detail", "low"}}}});
  }
  // The prompt follows the images as the last part: two readable images give three parts.
  parts.push_back({{"type", "text"}, {"text", prompt}});

  // One snapshot serves all three settings, so they belong to the same configuration.
  const auto cfg = config::Cfg();
  ChatRequest request{.model = cfg->DoubaoSeed.Model,
                      .messages = {ChatMessage{.role = "user", .content = std::move(parts)}},
                      .max_tokens = cfg->DoubaoSeed.MaxTokens,
                      .reasoning_effort = cfg->DoubaoSeed.ReasoningEffort};
  auto body = tovra::Marshal(request);
  if (!body) return tovra::Fail(body.error());

  const auto started = std::chrono::steady_clock::now();
  // `body` must outlive this call, since the span only views its bytes.
  auto answer = tovra::RequestByte(
      ctx, url_, "POST", std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), timeout_,
      [this](tovra::Header& h) {
        h.Set("Authorization", "Bearer " + apiKey_);
        h.Set("Content-Type", "application/json");
      },
      /*skipSSL=*/false);
  const auto took = std::chrono::steady_clock::now() - started;
  // Logged only for a call that outlasted the limit: with 10 s, one of 10.2 s is logged as 10200
  // ms and one of 9 s is not.
  if (took > timeout_) {
    logger::Log().Infof("调用LLM接口耗时: %d ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  if (!answer) {
    logger::Log().Infof("发送请求失败: %v", answer.error());
    return tovra::Fail(answer.error().Text());
  }
  ChatResponse reply;
  const std::string_view text(reinterpret_cast<const char*>(answer->data()), answer->size());
  if (auto st = tovra::Unmarshal(text, reply); !st) {
    logger::Log().Infof("发送请求失败: %v", st.error());
    return tovra::Fail(st.error().Text());
  }
  // Checked before front(), which is undefined on an empty vector.
  if (reply.choices.empty()) return tovra::Fail(std::string(kEmptyReply));
  return std::move(reply.choices.front().message.content);
}

AnalyzeResponse LLMClient::Analyze(const tovra::ContextPtr& ctx, const LLMConfig& cfg,
                                   const AnalyzeRequest& req) const {
  AnalyzeResponse response;
  // Answered here without a network call.
  if (req.Images.empty()) {
    response.Error = "没有提供图片";
    return response;
  }
  auto content = chatWithVision(ctx, req.Images, getDetectionPrompt(cfg));
  if (!content) {
    response.Error = content.error().Text();
    return response;
  }
  response.Success = true;
  // A text that is no JSON still counts as a success, since the parser falls back to keywords.
  response.Result = parseDetectionResult(cfg, *content, std::time(nullptr));
  response.FrameCount = static_cast<int>(req.Images.size());
  return response;
}

std::shared_ptr<const LLMClient> GetClient() {
  static std::once_flag once;
  static std::shared_ptr<const LLMClient> client;
  // Address and key are read here once; the model name and limits are read again at each call.
  std::call_once(once, [] {
    const auto cfg = config::Cfg();
    client = std::make_shared<const LLMClient>(cfg->DoubaoSeed.Address, cfg->DoubaoSeed.APIKey);
  });
  return client;
}

tovra::Result<std::string> readImageAsBase64(const std::string& path) {
  // Only a regular file: the line names the path, and a device or a pipe would never end.
  auto bytes = tovra::ReadRegularFile(path);
  if (!bytes) return tovra::Fail("读取图片失败: " + bytes.error().Text());

  // The extension of the last path element only: a dot in a folder name does not count.
  const std::string_view base = std::string_view(path).substr(path.find_last_of('/') + 1);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // base.
  const std::size_t dot = base.rfind('.');
  // The dot stays in `ext`: "a.b/shot.PNG" gives ".png", while "a.b/shot" gives an empty string,
  // which falls to image/jpeg like any other extension not listed below.
  const std::string ext = dot == std::string_view::npos ? std::string() : tovra::ToLower(base.substr(dot));
  const char* mime = ext == ".png" ? "image/png" : ext == ".bmp" ? "image/bmp" : ext == ".gif" ? "image/gif" : "image/jpeg";
  return tovra::Sprintf("data:%s;base64,%s", std::string(mime), tovra::EncodeBase64(*bytes));
}

}  // namespace llm
