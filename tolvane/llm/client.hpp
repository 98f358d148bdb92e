// The chat-completions client of the vision model.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "llm/types.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"

namespace llm {

// Limit of one model call.
inline constexpr std::chrono::seconds kCallTimeout{10};

class LLMClient {
 public:
  // `address` is the service's base address; `apiKey` its bearer token.
  LLMClient(std::string address, std::string apiKey, std::chrono::nanoseconds timeout = kCallTimeout);

  // One analysis of the request's images against `cfg`'s categories; `model`, `maxTokens` and
  // `reasoningEffort` are read from the configuration at each call. The call ends at once, not
  // a success, when `ctx` is cancelled.
  AnalyzeResponse Analyze(const tovra::ContextPtr& ctx, const LLMConfig& cfg, const AnalyzeRequest& req) const;

  // One call with the images (low detail) and the prompt; the text of the first choice.
  tovra::Result<std::string> chatWithVision(const tovra::ContextPtr& ctx, const std::vector<std::string>& images,
                                            const std::string& prompt) const;

 private:
  const std::string url_;
  const std::string apiKey_;
  const std::chrono::nanoseconds timeout_;
};

// The process-wide client, made on first use from `address` and `apiKey` of the configuration.
std::shared_ptr<const LLMClient> GetClient();

// "data:<type>;base64,<bytes>" of an image file, the type taken from its extension.
tovra::Result<std::string> readImageAsBase64(const std::string& path);

}  // namespace llm
