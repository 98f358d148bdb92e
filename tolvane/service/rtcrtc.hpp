// The outside IoT gateway: its access token, kept fresh by a refresh task, and the batch bind
// of this device.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace service {

struct TokenRequestHead {
  std::string apiVer;
  std::string cloudToken;
  static constexpr auto Fields() {
    using Self = TokenRequestHead;
    return std::tuple{TOVRA_FIELD(apiVer, "apiVer"), TOVRA_FIELD(cloudToken, "cloudToken").OmitEmpty()};
  }
};

struct TokenParams {
  std::string appId;
  std::string appSecret;
  std::string userId;
  std::string channel;
  std::int64_t expire = 0;
  static constexpr auto Fields() {
    using Self = TokenParams;
    return std::tuple{TOVRA_FIELD(appId, "appId"), TOVRA_FIELD(appSecret, "appSecret"), TOVRA_FIELD(userId, "userId"),
                      TOVRA_FIELD(channel, "channel"), TOVRA_FIELD(expire, "expire")};
  }
};

struct TokenRequest {
  std::string id;
  std::string version;
  TokenRequestHead request;
  TokenParams params;
  static constexpr auto Fields() {
    using Self = TokenRequest;
    return std::tuple{TOVRA_FIELD(id, "id"), TOVRA_FIELD(version, "version"), TOVRA_FIELD(request, "request"),
                      TOVRA_FIELD(params, "params")};
  }
};

struct RefreshTokenHead {
  std::string apiVer;
  static constexpr auto Fields() {
    using Self = RefreshTokenHead;
    return std::tuple{TOVRA_FIELD(apiVer, "apiVer")};
  }
};

struct RefreshTokenParams {
  std::string refreshToken;
  static constexpr auto Fields() {
    using Self = RefreshTokenParams;
    return std::tuple{TOVRA_FIELD(refreshToken, "refreshToken")};
  }
};

struct RefreshTokenRequest {
  std::string id;
  std::string version;
  RefreshTokenHead request;
  std::string cloudToken;
  RefreshTokenParams params;
  static constexpr auto Fields() {
    using Self = RefreshTokenRequest;
    return std::tuple{TOVRA_FIELD(id, "id"), TOVRA_FIELD(version, "version"), TOVRA_FIELD(request, "request"),
                      TOVRA_FIELD(cloudToken, "cloudToken").OmitEmpty(), TOVRA_FIELD(params, "params")};
  }
};

struct TokenData {
  std::int64_t expireTime = 0;  // seconds of validity
  std::string accessToken;
  std::string refreshToken;
  static constexpr auto Fields() {
    using Self = TokenData;
    return std::tuple{TOVRA_FIELD(expireTime, "expireTime"), TOVRA_FIELD(accessToken, "accessToken"),
                      TOVRA_FIELD(refreshToken, "refreshToken")};
  }
};

struct TokenResponse {
  std::string id;
  int code = 0;  // not looked at
  TokenData data;
  static constexpr auto Fields() {
    using Self = TokenResponse;
    return std::tuple{TOVRA_FIELD(id, "id"), TOVRA_FIELD(code, "code"), TOVRA_FIELD(data, "data")};
  }
};

// Timings of the gateway service; the defaults are the agent's.
struct RtcrtcOptions {
  std::chrono::nanoseconds RefreshInterval = std::chrono::seconds(60);  // token refresh period
  std::chrono::nanoseconds RetryWait = std::chrono::seconds(60);        // between bind attempts
  int BindAttempts = 5;
};

// The gateway's settings (`thirdPartyAPI`, `httpTimeout`) are read at each request. Token
// requests are made under `mutex` (a refresh step holds it across two); each request ends at
// once when its context is cancelled, so a cancelled shut-down never waits on the lock.
class RtcrtcService {
 public:
  // `ctx` ends the first token request and the refresh task.
  explicit RtcrtcService(const tovra::ContextPtr& ctx, RtcrtcOptions options = {});
  // Ends the refresh task, and a request it has in flight, and waits for it.
  ~RtcrtcService();
  RtcrtcService(const RtcrtcService&) = delete;
  RtcrtcService& operator=(const RtcrtcService&) = delete;

  // Obtains the first token and starts the refresh task.
  void Start();

  // Binds this device, up to the set number of attempts; `ctx` ends the requests and the wait
  // between them.
  tovra::Status BatchBind(const tovra::ContextPtr& ctx);
  // One bind request carrying the current access token; `requestData` becomes its body (an
  // object is changed in place).
  tovra::Result<tovra::Value> DeviceBatchBind(const tovra::ContextPtr& ctx, tovra::Value& requestData);
  std::string GetAccessToken() const;
  tovra::Result<TokenResponse> GetToken(const tovra::ContextPtr& ctx);
  tovra::Result<TokenResponse> RefreshToken(const tovra::ContextPtr& ctx, const std::string& refreshToken);

  // `data` encoded as JSON, sent with `method` to `url`; the body of a 200 answer.
  template <class T>
  tovra::Result<std::vector<std::uint8_t>> CallThirdPartyAPI(const tovra::ContextPtr& ctx, const std::string& url,
                                                             const std::string& method, const T& data,
                                                             const std::map<std::string, std::string>* headers);
  template <class T, class R>
  tovra::Status CallThirdPartyAPIWithResponse(const tovra::ContextPtr& ctx, const std::string& url,
                                              const std::string& method, const T& data,
                                              const std::map<std::string, std::string>* headers, R& response);

  // `setting` when set, else "https://" + the domain + `path`.
  static std::string getFullURL(const std::string& path, const std::string& setting);

 private:
  tovra::Result<std::vector<std::uint8_t>> send(const tovra::ContextPtr& ctx, const std::string& url,
                                                const std::string& method,
                                                const tovra::Result<std::string>& json,
                                                const std::map<std::string, std::string>* headers);
  tovra::Status decodeReply(const std::vector<std::uint8_t>& bytes, TokenResponse& out);
  tovra::Status decodeReply(const std::vector<std::uint8_t>& bytes, tovra::Value& out);
  // Takes `mutex` for writing.
  void initializeToken(const tovra::ContextPtr& ctx);
  // `mutex` already held for writing.
  void initializeTokenLocked(const tovra::ContextPtr& ctx);
  void startTokenRefresh();
  void refreshToken();

  std::optional<TokenResponse> currentToken;
  const RtcrtcOptions options;
  bool isInitialized = false;
  mutable std::shared_mutex mutex;
  // The given context's child, also cancelled by the destructor: ends the refresh task.
  const tovra::ContextPtr serviceCtx;
  std::jthread refreshTimer;  // last: joined before the members above go
};

template <class T>
tovra::Result<std::vector<std::uint8_t>> RtcrtcService::CallThirdPartyAPI(
    const tovra::ContextPtr& ctx, const std::string& url, const std::string& method, const T& data,
    const std::map<std::string, std::string>* headers) {
  return send(ctx, url, method, tovra::Marshal(data), headers);
}

template <class T, class R>
tovra::Status RtcrtcService::CallThirdPartyAPIWithResponse(const tovra::ContextPtr& ctx, const std::string& url,
                                                           const std::string& method, const T& data,
                                                           const std::map<std::string, std::string>* headers,
                                                           R& response) {
  auto bytes = CallThirdPartyAPI(ctx, url, method, data, headers);
  if (!bytes) return tovra::Fail(bytes.error());
  return decodeReply(*bytes, response);
}

// The process-wide service: made with `ctx`, given its first token and its refresh task at the
// first call.
std::shared_ptr<RtcrtcService> NewRtcrtcService(const tovra::ContextPtr& ctx);

// BatchBind of the process-wide service; an error when there is none.
tovra::Status BatchBind(const tovra::ContextPtr& ctx);

}  // namespace service
