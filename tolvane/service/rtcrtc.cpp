/*
 * Keeps an access token for an outside IoT gateway and uses it to bind this device there. Start
 * fetches the first token in the caller's thread and then launches a task that renews it at each
 * interval. DeviceBatchBind sends one request with that token, fetching one itself when none is
 * held, and BatchBind repeats it until a reply passes JudgeBindReply. Requests run through send,
 * which signs and posts the JSON, and then a decodeReply overload picked by the reply's type.
 * currentToken is shared between the refresh task and callers under mutex. NewRtcrtcService has to
 * run before the free BatchBind.
 */
#include "service/rtcrtc.hpp"

#include <exception>
#include <utility>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/http.hpp"
#include "tovra/loops.hpp"
#include "utils/signature.hpp"

namespace service {
namespace {

// Reserved: never resolves, so an unset domain fails fast instead of reaching a stranger.
constexpr const char* kDefaultDomain = "iot-gateway.invalid";
constexpr const char* kTokenPath = "/platform/cloud/token";
constexpr const char* kBindPath = "/platform/living/cloud/user/binding/device/batch/bind";

std::shared_ptr<RtcrtcService> rtcrtcService;

// Wall-clock time, used here only to build request ids; a clock adjustment can make it go
// backwards, so it is no measure of elapsed time.
std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A null or non-string value becomes an empty string, so a numeric iotId counts as absent instead
// of making get throw.
std::string TextOf(const tovra::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Resolved anew for each request. RefreshToken appends "/refresh" to the result, a configured
// TokenURL included.
std::string TokenURL() {
  return RtcrtcService::getFullURL(kTokenPath, config::Cfg()->ThirdPartyAPI.TokenURL);
}

// The outcome of one bind reply: the error of a failed attempt and its log line.
struct BindOutcome {
  std::optional<tovra::Error> error;
  std::string line;
  tovra::Value element;  // the first result on success
};

// Checks the reply from the outside in, since each lookup relies on the type established before
// it. Just the first result is judged, which fits the single device BatchBind sends. The attempt
// number goes into the log line and not into the error, because BatchBind puts its own count in
// front of the error it returns.
BindOutcome JudgeBindReply(const tovra::Value& reply, int attempt) {
  const auto code = reply.find("code");
  // The code must be a JSON number: 200 passes, the string "200" does not.
  if (code == reply.end() || !code->is_number() || code->get<double>() != 200) {
    return {tovra::Error(tovra::Sprintf("设备绑定返回错误: %v", reply)),
            tovra::Sprintf("设备绑定返回错误 (第%d次): %v", attempt, reply), {}};
  }
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) {
    return {tovra::Error(tovra::Sprintf("设备绑定响应数据格式错误: %v", reply)),
            tovra::Sprintf("设备绑定响应数据格式错误 (第%d次): %v", attempt, reply), {}};
  }
  const auto list = data->find("resultList");
  if (list == data->end() || !list->is_array() || list->empty()) {
    return {tovra::Error(tovra::Sprintf("设备绑定结果列表为空: %v", *data)),
            tovra::Sprintf("设备绑定结果列表为空 (第%d次): %v", attempt, *data), {}};
  }
  const tovra::Value& first = list->front();
  if (!first.is_object()) {
    return {tovra::Error(tovra::Sprintf("设备绑定结果格式错误: %v", first)),
            tovra::Sprintf("设备绑定结果格式错误 (第%d次): %v", attempt, first), {}};
  }
  const auto bind_code = first.find("bindCode");
  // 0 and 1 both count as bound, and so does a missing or non-numeric bindCode; a 2 makes the
  // attempt fail.
  if (bind_code != first.end() && bind_code->is_number()) {
    const double n = bind_code->get<double>();
    if (n != 0 && n != 1) {
      return {tovra::Error(tovra::Sprintf("设备绑定失败，bindCode: %v", *bind_code)),
              tovra::Sprintf("设备绑定失败，bindCode: %v (第%d次)", *bind_code, attempt), {}};
    }
  }
  return {std::nullopt, {}, first};
}

}  // namespace

// The child context lets the destructor stop this service's work without cancelling the caller's
// context.
RtcrtcService::RtcrtcService(const tovra::ContextPtr& ctx, RtcrtcOptions options)
    : options(options), serviceCtx(tovra::Context::WithCancel(ctx)) {}

RtcrtcService::~RtcrtcService() {
  // Cancelling has to come before the join: the refresh loop ends only when this context is done
  // and ignores the thread's own stop token. The thread is not joinable if Start never ran or no
  // thread could be made.
  serviceCtx->Cancel();
  if (refreshTimer.joinable()) refreshTimer.join();
}

// Blocks for the first token request. Its failure is only logged, and the refresh task tries again
// one interval later.
void RtcrtcService::Start() {
  initializeToken(serviceCtx);
  startTokenRefresh();
}

// A non-empty setting replaces the whole URL, so path is ignored then. BaseDomain has to be a bare
// host, as the scheme is put in front here.
std::string RtcrtcService::getFullURL(const std::string& path, const std::string& setting) {
  if (!setting.empty()) return setting;
  std::string domain = config::Cfg()->ThirdPartyAPI.BaseDomain;
  if (domain.empty()) domain = kDefaultDomain;
  return tovra::Sprintf("https://%s%s", domain, path);
}

// Takes the encoding as a Result so that CallThirdPartyAPI can hand over Marshal's outcome
// unchecked; an encoding error is logged here and nothing is sent.
tovra::Result<std::vector<std::uint8_t>> RtcrtcService::send(const tovra::ContextPtr& ctx, const std::string& url,
                                                             const std::string& method,
                                                             const tovra::Result<std::string>& json,
                                                             const std::map<std::string, std::string>* headers) {
  auto& log = logger::Log();
  if (!json) {
    log.Errorf("序列化请求参数失败: %v", json.error());
    return tovra::Fail(json.error());
  }
  // Held until the request is over, because api refers into it and the hook reads api. In the same
  // way body is only a view of json's characters.
  const auto cfg = config::Cfg();
  const config::ThirdPartyAPI& api = cfg->ThirdPartyAPI;
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
  const std::map<std::string, std::string> extra = headers != nullptr ? *headers : std::map<std::string, std::string>{};
  auto hook = [&](tovra::Header& h) {
    h.Set("Content-Type", "application/json");
    for (const auto& [name, value] : extra) h.Set(name, value);
    // Signing needs the switch on and both keys set. The signature covers the same method, URL,
    // body and extra headers that are passed on for the request.
    if (api.EnableSignature && !api.AppKey.empty() && !api.AppSecret.empty()) {
      auto signature = utils::GenerateSignatureHeaders({api.AppKey, api.AppSecret}, method, url, body, extra);
      if (!signature) {
        log.Errorf("生成签名Header失败: %v", signature.error());
        return;
      }
      utils::AddSignatureHeaders(h, &*signature);
    }
  };
  auto reply = tovra::RequestByte(ctx, url, method, body, std::chrono::seconds(config::GetHttpTimeout()), hook,
                                  api.SkipSSLVerify);
  if (!reply) {
    log.Errorf("调用第三方接口失败: %v", reply.error());
    return tovra::Fail(reply.error());
  }
  return reply;
}

tovra::Status RtcrtcService::decodeReply(const std::vector<std::uint8_t>& bytes, TokenResponse& out) {
  auto st = tovra::Unmarshal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
  if (!st) logger::Log().Errorf("解析第三方接口响应失败: %v", st.error());
  return st;
}

// Going through a map makes out an object, which JudgeBindReply needs for its first lookup by key.
// On failure out stays as it was.
tovra::Status RtcrtcService::decodeReply(const std::vector<std::uint8_t>& bytes, tovra::Value& out) {
  std::map<std::string, tovra::Value> object;
  auto st = tovra::Unmarshal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), object);
  if (!st) {
    logger::Log().Errorf("解析第三方接口响应失败: %v", st.error());
    return st;
  }
  out = tovra::Value(object);
  return {};
}

// Only asks for a token; storing it is left to initializeTokenLocked. The params keep their
// defaults, and the empty cloudToken is left out of the JSON.
tovra::Result<TokenResponse> RtcrtcService::GetToken(const tovra::ContextPtr& ctx) {
  TokenRequest request{.id = std::to_string(UnixNanos()), .version = "1.0.0", .request = {.apiVer = "1.0.0"}};
  TokenResponse reply;
  if (auto st = CallThirdPartyAPIWithResponse(ctx, TokenURL(), "POST", request, nullptr, reply); !st) {
    logger::Log().Errorf("调用第三方token接口失败: %v", st.error());
    return tovra::Fail(st.error());
  }
  return reply;
}

// Neither locks nor stores the reply. The refresh step passes a reference into currentToken, so
// currentToken must not be replaced until this call has returned.
tovra::Result<TokenResponse> RtcrtcService::RefreshToken(const tovra::ContextPtr& ctx,
                                                         const std::string& refreshToken) {
  RefreshTokenRequest request{.id = std::to_string(UnixNanos()),
                              .version = "1.0.0",
                              .request = {.apiVer = "1.0.0"},
                              .params = {.refreshToken = refreshToken}};
  TokenResponse reply;
  if (auto st = CallThirdPartyAPIWithResponse(ctx, TokenURL() + "/refresh", "POST", request, nullptr, reply); !st) {
    logger::Log().Errorf("调用第三方刷新token接口失败: %v", st.error());
    return tovra::Fail(st.error());
  }
  return reply;
}

void RtcrtcService::initializeToken(const tovra::ContextPtr& ctx) {
  std::unique_lock lock(mutex);
  initializeTokenLocked(ctx);
}

// On failure an earlier currentToken stays in place, so callers go on with the old access token
// until a later refresh step succeeds.
void RtcrtcService::initializeTokenLocked(const tovra::ContextPtr& ctx) {
  auto token = GetToken(ctx);
  if (!token) {
    logger::Log().Errorf("启动时自动获取token失败: %v", token.error());
    return;
  }
  currentToken = std::move(*token);
  isInitialized = true;
  logger::Log().Infof("启动时自动获取token成功，token有效期: %d秒", currentToken->data.expireTime);
}

void RtcrtcService::startTokenRefresh() {
  // While no thread can be made this task waits for one until the service's context is done.
  auto refresh = [this](std::stop_token) {
    // The wait comes first, so the first renewal happens a full interval after Start, which has
    // just fetched a token. A cancelled context ends the wait and the loop.
    while (!serviceCtx->WaitFor(options.RefreshInterval)) {
      // An exception leaving a thread's function would terminate the process; caught here, it
      // costs one refresh step.
      try {
        refreshToken();
      } catch (const std::exception& e) {
        logger::Log().Errorf("token refresh step failed: %s", std::string(e.what()));
      }
    }
  };
  refreshTimer = tovra::StartThread(serviceCtx, options.RefreshInterval, "token refresh task not started: %s", refresh);
  if (!refreshTimer.joinable()) return;
  logger::Log().Infof("token定时刷新已启动，每分钟刷新一次");
}

// Tries the stored refresh token first and falls back to a full token request when there is none
// or the renewal fails. GetAccessToken blocks for the whole step.
void RtcrtcService::refreshToken() {
  auto& log = logger::Log();
  std::unique_lock lock(mutex);
  if (currentToken && !currentToken->data.refreshToken.empty()) {
    auto token = RefreshToken(serviceCtx, currentToken->data.refreshToken);
    if (token) {
      currentToken = std::move(*token);
      log.Infof("token刷新成功，新的token有效期: %d秒", currentToken->data.expireTime);
      return;
    }
    log.Errorf("刷新token失败: %v，尝试重新获取token", token.error());
  } else {
    log.Warnf("当前没有有效的refreshToken，尝试重新获取token");
  }
  // The Locked variant is required: initializeToken would lock the mutex this thread already
  // holds.
  initializeTokenLocked(serviceCtx);
}

// Returns a copy made under the shared lock, as the refresh task may replace currentToken right
// afterwards. Empty means that no usable token is held.
std::string RtcrtcService::GetAccessToken() const {
  std::shared_lock lock(mutex);
  return currentToken ? currentToken->data.accessToken : std::string();
}

tovra::Result<tovra::Value> RtcrtcService::DeviceBatchBind(const tovra::ContextPtr& ctx, tovra::Value& requestData) {
  std::string access = GetAccessToken();
  if (access.empty()) {
    logger::Log().Warnf("当前没有有效的access token，尝试重新获取");
    // Must run with mutex free, since it takes the lock itself. It returns nothing, so the second
    // read shows whether the fetch worked.
    initializeToken(ctx);
    access = GetAccessToken();
    if (access.empty()) return tovra::Fail("无法获取有效的access token");
  }

  // Declared outside the branch because body may point to it until the request is sent.
  tovra::Value converted;
  tovra::Value* body = &requestData;
  if (!requestData.is_object()) {
    auto text = tovra::Marshal(requestData);
    if (!text) return tovra::Fail(tovra::Sprintf("无法序列化请求数据: %v", text.error()));
    std::map<std::string, tovra::Value> object;
    if (auto st = tovra::Unmarshal(*text, object); !st) {
      return tovra::Fail(tovra::Sprintf("无法反序列化请求数据: %v", st.error()));
    }
    converted = tovra::Value(object);
    body = &converted;
  }
  // A missing "request" is created here. An existing object keeps its other keys, such as
  // BatchBind's apiVer, and gets the current token, so a retry overwrites the one from the attempt
  // before; any other value is replaced.
  tovra::Value& request = (*body)["request"];
  if (request.is_object()) {
    request["cloudToken"] = access;
  } else {
    request = tovra::Value::object({{"cloudToken", access}});
  }

  tovra::Value reply;
  const std::string url = getFullURL(kBindPath, config::Cfg()->ThirdPartyAPI.DeviceBindURL);
  if (auto st = CallThirdPartyAPIWithResponse(ctx, url, "POST", *body, nullptr, reply); !st) {
    return tovra::Fail(st.error());
  }
  return reply;
}

tovra::Status RtcrtcService::BatchBind(const tovra::ContextPtr& ctx) {
  auto& log = logger::Log();
  const auto cfg = config::Cfg();
  const std::string productKey = cfg->ThirdPartyAPI.ProductKey;
  const std::string deviceName = cfg->ThirdPartyAPI.DeviceName;
  const std::string appKey = cfg->ThirdPartyAPI.AppKey;
  if (appKey.empty()) log.Warnf("配置文件中未找到ThirdPartyAPI.AppKey，使用空字符串");

  const std::int64_t first = UnixNanos();
  // The second reading's last four digits are appended without zero padding: 5000120000 followed
  // by 5000120057 gives 500012000057. The id is built once, so all attempts of this call share it.
  const std::string id = tovra::Sprintf("%d%d", first, UnixNanos() % 10000);
  tovra::Value device = tovra::Value::object();
  device["productKey"] = productKey;
  device["deviceName"] = deviceName;
  tovra::Value params = tovra::Value::object();
  params["openIdAppKey"] = appKey;
  params["openId"] = "Tarrowin";
  params["deviceList"] = tovra::Value::array({device});
  tovra::Value request = tovra::Value::object();
  request["id"] = id;
  request["version"] = "1.0";
  request["request"] = tovra::Value::object({{"apiVer", "1.0.0"}});
  request["params"] = params;

  const int attempts = options.BindAttempts;
  tovra::Error last;
  // Declared outside the loop for the final message. Both breaks skip the increment, so it then
  // equals the number of attempts made.
  int attempt = 1;
  for (;; ++attempt) {
    log.Infof("尝试绑定设备 (第%d次，共%d次)", attempt, attempts);
    auto reply = DeviceBatchBind(ctx, request);
    if (!reply) {
      log.Errorf("设备绑定失败 (第%d次): %v", attempt, reply.error());
      last = reply.error();
    } else if (BindOutcome outcome = JudgeBindReply(*reply, attempt); outcome.error) {
      log.Errorf("%s", outcome.line);
      last = *outcome.error;
    } else {
      const std::string name = TextOf(outcome.element.value("deviceName", tovra::Value()));
      const std::string iotId = TextOf(outcome.element.value("iotId", tovra::Value()));
      const std::string product = TextOf(outcome.element.value("productKey", tovra::Value()));
      if (!iotId.empty()) {
        // The gateway has already accepted the binding, so a failed write is logged and neither
        // triggers a retry nor changes the result.
        if (auto st = config::UpdateLicenseIotID(iotId); !st) {
          log.Errorf("写入iotId到license文件失败: %v", st.error());
        } else {
          log.Infof("成功将iotId写入license文件: %s", iotId);
        }
      }
      log.Infof("设备连接处理完成 (第%d次尝试成功): deviceName=%s, iotId=%s, productKey=%s", attempt, name, iotId,
                product);
      return {};
    }
    // Tested after the attempt, so there is no wait after the last one, and a BindAttempts of 0
    // still makes one attempt.
    if (attempt >= attempts) break;
    log.Infof("等待%d分钟后重试...", 1);
    // Shut-down does not wait out the pause: the attempts made so far are the outcome.
    if (tovra::CheckCancel(options.RetryWait, ctx)) break;
  }
  return tovra::Fail(tovra::Sprintf("设备绑定失败，已重试%d次: %v", attempt, last));
}

// Later calls ignore their ctx and return the first instance. That instance may hold no token yet,
// as Start does not report a failed fetch.
std::shared_ptr<RtcrtcService> NewRtcrtcService(const tovra::ContextPtr& ctx) {
  if (rtcrtcService) return rtcrtcService;
  rtcrtcService = std::make_shared<RtcrtcService>(ctx);
  rtcrtcService->Start();
  return rtcrtcService;
}

tovra::Status BatchBind(const tovra::ContextPtr& ctx) {
  if (!rtcrtcService) {
    logger::Log().Errorf("RTC服务未初始化");
    return tovra::Fail("RTC服务未初始化");
  }
  return rtcrtcService->BatchBind(ctx);
}

}  // namespace service
