// The gateway service against the HTTPS stand-in gateway: token and bind bodies, URLs, bind
// outcomes, retries, signing, TLS verification and the refresh task.
#include "service/rtcrtc.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The refresh path is the token path plus "/refresh", the same rule the service applies to a token
// URL of its own.
constexpr const char* kTokenPath = "/platform/cloud/token";
constexpr const char* kRefreshPath = "/platform/cloud/token/refresh";
constexpr const char* kBindPath = "/platform/living/cloud/user/binding/device/batch/bind";
// The two replies differ in lifetime and in both tokens, so a log line or a request body shows
// which one is in use.
constexpr const char* kToken1 = R"({"id":"t","code":0,"data":{"expireTime":7200,"accessToken":"at-1","refreshToken":"rt-1"}})";
constexpr const char* kToken2 = R"({"id":"t","code":0,"data":{"expireTime":3600,"accessToken":"at-2","refreshToken":"rt-2"}})";
constexpr const char* kBound =
    R"({"code":200,"data":{"resultList":[{"bindCode":1,"iotId":"iot-77","deviceName":"dev-1","productKey":"pk-1"}]}})";

std::string Base64(const unsigned char* data, std::size_t n) {
  // Four characters for each group of up to three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. A 16-byte MD5 needs 4 * 6 + 1 = 25; the resize to the returned length,
  // 24, drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n)));
  return out;
}

// The gateway's own check of a signed POST without query.
std::string ExpectedSignature(const support::GatewayRequest& r, const std::string& secret) {
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_len = 0;
  EVP_Digest(r.body.data(), r.body.size(), md5, &md5_len, EVP_md5(), nullptr);
  // One item per line: method, accepted type, body digest, content type, date, the signed headers
  // in alphabetical order, then the path. A header that was not sent counts as empty but keeps its
  // line. Any change of order or line break gives another signature.
  const std::string text = r.method + "\napplication/json\n" + Base64(md5, md5_len) + "\napplication/json\n" +
                           r.Header("Date").value_or("") + "\nx-ca-key:" + r.Header("X-Ca-Key").value_or("") +
                           "\nx-ca-nonce:" + r.Header("X-Ca-Nonce").value_or("") +
                           "\nx-ca-timestamp:" + r.Header("X-Ca-Timestamp").value_or("") + "\n" + r.path;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // Keyed with the secret over the text above; the 32 bytes of SHA-256 become 44 Base64
  // characters.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
  return Base64(mac, mac_len);
}

class GatewayTest : public ::testing::Test {
 protected:
  // IotID starts empty so that a stored id can be told from the original. The two scripts are
  // defaults: a test that scripts the same path again replaces them.
  GatewayTest() {
    {
      std::ofstream(dir_.Path() / "license")
          << R"({"Version":"1","ExpirationDate":"2099-01-01","ProductInfo":{"VID":"v","IotID":""}})";
    }
    Configure([](config::Config&) {});
    gateway_.Script(kTokenPath, {{200, kToken1}});
    gateway_.Script(kBindPath, {{200, kBound}});
  }

  // Each call starts again from the defaults, so changes of an earlier call are dropped, not added
  // to. The change runs last and can override any value set here. Since the service is handed no
  // configuration, call this before creating the service that should see it.
  void Configure(const std::function<void(config::Config&)>& change) {
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->HttpTimeout = 5;
    cfg->LicenseFile = (dir_.Path() / "license").string();
    auto& api = cfg->ThirdPartyAPI;
    api.BaseDomain = gateway_.Domain();
    api.SkipSSLVerify = true;
    api.AppKey = "ak-1";
    api.ProductKey = "pk-1";
    api.DeviceName = "dev-1";
    change(*cfg);
    config::SetCfg(cfg);
  }

  // With an hour between refreshes, none gets into a test that does not ask for it, and retries
  // wait 10 ms only. Options passed in replace the whole default set, so a field left out takes
  // the default of RtcrtcOptions; for BindAttempts that is five.
  std::shared_ptr<service::RtcrtcService> Started(service::RtcrtcOptions options = {.RefreshInterval = 3600s,
                                                                                     .RetryWait = 10ms}) {
    auto svc = std::make_shared<service::RtcrtcService>(ctx_, options);
    svc->Start();
    return svc;
  }

  // Read from disk at each call, so it shows what the service has written by then. Parsing without
  // exceptions turns a missing or broken file into a discarded value.
  nlohmann::json License() const {
    std::ifstream in(dir_.Path() / "license");
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Members are destroyed from the bottom up, so the log capture outlives the gateway and the
  // directory. The services are locals of the tests and end before all of these.
  support::LogCapture logs_;
  support::TempDir dir_;
  support::Gateway gateway_;
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
};

TEST_F(GatewayTest, TokenAndBindCarryTheirExactBodiesAndTheIdIsStored) {
  auto svc = Started();
  ASSERT_TRUE(svc->BatchBind(ctx_));

  const auto tokens = gateway_.Requests(kTokenPath);
  // A single request: Start fetched the token and the bind used the stored one.
  ASSERT_EQ(tokens.size(), 1u);
  // The whole body must match, key order and lack of spaces included; only the id may vary, as 19
  // digits.
  EXPECT_TRUE(std::regex_match(tokens[0].body,
                               std::regex(R"(\{"id":"\d{19}","version":"1\.0\.0","request":\{"apiVer":"1\.0\.0"\},)"
                                          R"("params":\{"appId":"","appSecret":"","userId":"","channel":"","expire":0\}\})")))
      << tokens[0].body;
  EXPECT_EQ(tokens[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(tokens[0].Header("X-Ca-Signature"), std::nullopt);

  const auto binds = gateway_.Requests(kBindPath);
  ASSERT_EQ(binds.size(), 1u);
  // The bind body differs from the token body in more than its params: its version is "1.0", its
  // id may have up to 23 digits, and the request part carries at-1, the token from the first
  // reply.
  EXPECT_TRUE(std::regex_match(
      binds[0].body,
      std::regex(R"(\{"id":"\d{19,23}","params":\{"deviceList":\[\{"deviceName":"dev-1","productKey":"pk-1"\}\],)"
                 R"("openId":"Tarrowin","openIdAppKey":"ak-1"\},"request":\{"apiVer":"1\.0\.0","cloudToken":"at-1"\},)"
                 R"("version":"1\.0"\})")))
      << binds[0].body;
  EXPECT_EQ(License()["ProductInfo"]["IotID"], "iot-77");
  // Storing the id must leave the other fields of the file as they were.
  EXPECT_EQ(License()["ProductInfo"]["VID"], "v");

  const auto lines = logs_.Messages();
  const std::vector<std::string> want = {
      "启动时自动获取token成功，token有效期: 7200秒",
      "token定时刷新已启动，每分钟刷新一次",
      "尝试绑定设备 (第1次，共5次)",
      "成功将iotId写入license文件: iot-77",
      "设备连接处理完成 (第1次尝试成功): deviceName=dev-1, iotId=iot-77, productKey=pk-1",
  };
  for (const auto& w : want) EXPECT_THAT(lines, ::testing::Contains(w));
  // The access token must not reach the log, whatever else is written there.
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("at-1")));
}

TEST_F(GatewayTest, MissingCredentialsFileIsLoggedAndTheBindIsDone) {
  std::filesystem::remove(dir_.Path() / "license");
  auto svc = Started();
  // The device is already bound at the gateway when the id is stored, so a failed write is logged
  // but does not turn the bind into a failure or cause a retry.
  EXPECT_TRUE(svc->BatchBind(ctx_));
  // ElementsAre allows this error and no other.
  EXPECT_THAT(logs_.Messages(logger::Level::Error),
              ::testing::ElementsAre("写入iotId到license文件失败: 无法读取license文件"));
  EXPECT_TRUE(logs_.WaitFor("设备连接处理完成 (第1次尝试成功): deviceName=dev-1, iotId=iot-77, productKey=pk-1"));
}

TEST_F(GatewayTest, UrlsFollowTheirSettings) {
  struct Case {
    std::string domain, setting, path, want;
  };
  // A domain may carry a port, an empty domain falls back to a built-in host, and a setting that
  // is a whole URL is used as it stands, query included.
  const std::vector<Case> cases = {
      {"gw.example:8443", "", kTokenPath, "https://gw.example:8443/platform/cloud/token"},
      {"", "", kBindPath, std::string("https://iot-gateway.invalid") + kBindPath},
      {"gw.example", "http://other/x?y=1", kBindPath, "http://other/x?y=1"},
  };
  for (const Case& c : cases) {
    Configure([&](config::Config& cfg) { cfg.ThirdPartyAPI.BaseDomain = c.domain; });
    EXPECT_EQ(service::RtcrtcService::getFullURL(c.path, c.setting), c.want);
  }

  // Whole URLs win over the domain; the refresh goes to the token URL + "/refresh".
  Configure([&](config::Config& cfg) {
    cfg.ThirdPartyAPI.BaseDomain = "unused.invalid";
    cfg.ThirdPartyAPI.TokenURL = gateway_.Url("/own/token");
    cfg.ThirdPartyAPI.DeviceBindURL = gateway_.Url("/own/bind");
  });
  gateway_.Script("/own/token", {{200, kToken1}});
  gateway_.Script("/own/token/refresh", {{200, kToken2}});
  gateway_.Script("/own/bind", {{200, kBound}});
  // The short interval brings on a refresh soon after the start, so one service exercises all
  // three URLs.
  auto svc = Started({.RefreshInterval = 50ms, .RetryWait = 10ms});
  ASSERT_TRUE(gateway_.WaitForRequests("/own/token/refresh", 1));
  EXPECT_TRUE(svc->BatchBind(ctx_));
  EXPECT_EQ(gateway_.Requests("/own/bind").size(), 1u);
  // The constructor scripted the default token path as well, so a request sent there by mistake
  // would be answered; only this count would show it.
  EXPECT_TRUE(gateway_.Requests(kTokenPath).empty());
}

TEST_F(GatewayTest, BindOutcomes) {
  struct Case {
    const char* name;
    support::GatewayReply reply;
    // Only the cause; the test puts the text with the number of attempts in front of it.
    std::string error;  // empty: success
    std::string line;   // the attempt's error line
  };
  // A bindCode of 0 or none at all passes just as 1 does, while 2 fails. The code must be the
  // number 200: the text "200" is refused, although both print alike in the message. Only the
  // first result counts, so [5, {"bindCode":1}] fails on the 5.
  const std::vector<Case> cases = {
      {"bindCode 1", {200, kBound}, "", ""},
      {"bindCode absent", {200, R"({"code":200,"data":{"resultList":[{"iotId":"iot-9"}]}})"}, "", ""},
      {"bindCode 0", {200, R"({"code":200,"data":{"resultList":[{"bindCode":0}]}})"}, "", ""},
      {"bindCode 2",
       {200, R"({"code":200,"data":{"resultList":[{"bindCode":2}]}})"},
       "设备绑定失败，bindCode: 2",
       "设备绑定失败，bindCode: 2 (第1次)"},
      {"code as text",
       {200, R"({"code":"200","data":{}})"},
       "设备绑定返回错误: map[code:200 data:map[]]",
       "设备绑定返回错误 (第1次): map[code:200 data:map[]]"},
      {"code absent", {200, R"({"msg":"x"})"}, "设备绑定返回错误: map[msg:x]", "设备绑定返回错误 (第1次): map[msg:x]"},
      {"data not an object",
       {200, R"({"code":200,"data":"x"})"},
       "设备绑定响应数据格式错误: map[code:200 data:x]",
       "设备绑定响应数据格式错误 (第1次): map[code:200 data:x]"},
      {"empty result list",
       {200, R"({"code":200,"data":{"resultList":[]}})"},
       "设备绑定结果列表为空: map[resultList:[]]",
       "设备绑定结果列表为空 (第1次): map[resultList:[]]"},
      {"first result not an object",
       {200, R"({"code":200,"data":{"resultList":[5,{"bindCode":1}]}})"},
       "设备绑定结果格式错误: 5",
       "设备绑定结果格式错误 (第1次): 5"},
      {"status 500",
       {500, "boom"},
       "500 Internal Server Error boom",
       "设备绑定失败 (第1次): 500 Internal Server Error boom"},
  };
  // One attempt per bind means no waits and a fixed "1" in the final error. The service and its
  // token serve all the cases.
  auto svc = Started({.RefreshInterval = 3600s, .RetryWait = 10ms, .BindAttempts = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.Script(kBindPath, {c.reply});
    // A new capture for each case, so error lines of the case before cannot satisfy or spoil the
    // checks.
    support::LogCapture logs;
    auto st = svc->BatchBind(ctx_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(logs.Messages(logger::Level::Error).empty());
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "设备绑定失败，已重试1次: " + c.error);
    EXPECT_THAT(logs.Messages(logger::Level::Error), ::testing::Contains(c.line));
  }
}

TEST_F(GatewayTest, FiveFailuresWithFourWaitsBetween) {
  // The last scripted reply is repeated, so this one answers all five attempts.
  gateway_.Script(kBindPath, {{200, R"({"code":200,"data":{"resultList":[{"bindCode":2}]}})"}});
  auto svc = Started();
  auto st = svc->BatchBind(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "设备绑定失败，已重试5次: 设备绑定失败，bindCode: 2");
  EXPECT_EQ(gateway_.Requests(kBindPath).size(), 5u);
  // Four, because the fifth failure returns without waiting. The text is fixed and does not follow
  // RetryWait, which is 10 ms here.
  EXPECT_EQ(logs_.Count("等待1分钟后重试..."), 4u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(logs_.Count("尝试绑定设备 (第" + std::to_string(i) + "次，共5次)"), 1u);
    EXPECT_EQ(logs_.Count("设备绑定失败，bindCode: 2 (第" + std::to_string(i) + "次)"), 1u);
  }
}

TEST_F(GatewayTest, CancellationEndsTheWaitWithTheAttemptsMade) {
  gateway_.Script(kBindPath, {{500, "down"}});
  auto svc = Started({.RefreshInterval = 3600s, .RetryWait = 60s});
  // Cancelling on the log line makes sure that the first attempt is over and the wait has been
  // reached. The thread is declared after svc, so it is joined before the service goes.
  std::jthread cancel([&] {
    if (logs_.WaitFor("等待1分钟后重试...")) ctx_->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = svc->BatchBind(ctx_);
  ASSERT_FALSE(st);
  // The count is that of the attempts made, 1, not the five allowed, and the cause is the last
  // attempt's error rather than the cancellation.
  EXPECT_EQ(st.error().Text(), "设备绑定失败，已重试1次: 500 Internal Server Error down");
  // Half of RetryWait: a wait that ran its full 60 s would fail here, while a slow machine still
  // has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(gateway_.Requests(kBindPath).size(), 1u);
}

TEST_F(GatewayTest, CancellationEndsTheBindRequestUnderWay) {
  // A held reply keeps the request open, so the cancellation meets it in mid-flight.
  gateway_.Script(kBindPath, {{.held = true}});
  auto svc = Started({.RefreshInterval = 3600s, .RetryWait = 60s});
  std::jthread cancel([&] {
    // Waits until the gateway has the request; cancelling earlier would test a request that was
    // never sent.
    if (gateway_.WaitForRequests(kBindPath, 1)) ctx_->Cancel();
  });
  auto st = svc->BatchBind(ctx_);
  ASSERT_FALSE(st);
  // Here the cancelled request is itself the last attempt, so its error is the cause given, and no
  // second attempt follows.
  EXPECT_EQ(st.error().Text(), "设备绑定失败，已重试1次: Post \"" + gateway_.Url(kBindPath) + "\": context canceled");
  EXPECT_EQ(gateway_.Requests().size(), 2u);  // the token and the one bind
}

// A refresh step holds the token lock across its requests; a cancellation ends them at once, so
// neither the step nor a bind waiting on the lock outlasts it, and nothing more is sent.
TEST_F(GatewayTest, CancellationEndsARefreshStepAndTheBindWaitingOnIt) {
  gateway_.Script(kRefreshPath, {{.held = true}});
  auto svc = Started({.RefreshInterval = 50ms, .RetryWait = 60s});
  // From here on the refresh is stuck at the gateway with the token lock taken, so the bind below
  // cannot read a token yet.
  ASSERT_TRUE(gateway_.WaitForRequests(kRefreshPath, 1));
  std::jthread cancel([&] {
    // The attempt's line comes before the bind needs the token, so the cancellation arrives with
    // the bind at or close to the lock.
    if (logs_.WaitFor("尝试绑定设备 (第1次，共5次)")) ctx_->Cancel();
  });
  auto st = svc->BatchBind(ctx_);
  ASSERT_FALSE(st);
  // Once the lock is free the bind still has at-1 and goes on to its request, which fails at once
  // on the cancelled context. The error therefore names the bind URL, though the count below shows
  // that nothing arrived there.
  EXPECT_EQ(st.error().Text(), "设备绑定失败，已重试1次: Post \"" + gateway_.Url(kBindPath) + "\": context canceled");
  EXPECT_THAT(logs_.Messages(logger::Level::Error),
              ::testing::Contains("刷新token失败: Post \"" + gateway_.Url(kRefreshPath) +
                                  "\": context canceled，尝试重新获取token"));
  EXPECT_EQ(gateway_.Requests().size(), 2u);  // the first token and the one refresh
}

TEST_F(GatewayTest, TheServicesEndStopsARefreshRequestUnderWay) {
  gateway_.Script(kRefreshPath, {{.held = true}});
  auto svc = Started({.RefreshInterval = 50ms, .RetryWait = 10ms});
  ASSERT_TRUE(gateway_.WaitForRequests(kRefreshPath, 1));
  // ctx_ is not cancelled in this test, so the service's own end has to break off the request. The
  // log line is checked straight afterwards, without waiting, so the refresh step must have
  // finished by the time reset returns.
  svc.reset();
  EXPECT_EQ(logs_.Count("刷新token失败: Post \"" + gateway_.Url(kRefreshPath) + "\": context canceled，尝试重新获取token"),
            1u);
  // The failed refresh announces a new token request, but none may be sent once the service is
  // ending.
  EXPECT_EQ(gateway_.Requests().size(), 2u);
}

TEST_F(GatewayTest, SignedRequestsVerifyAtTheGateway) {
  Configure([](config::Config& c) {
    c.ThirdPartyAPI.EnableSignature = true;
    c.ThirdPartyAPI.AppSecret = "secret-x9";
  });
  auto svc = Started();
  ASSERT_TRUE(svc->BatchBind(ctx_));
  // Token and bind requests both pass through here. The signature is worked out from the body and
  // headers as received, so a body changed after signing would not match.
  for (const auto& r : gateway_.Requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("X-Ca-Key"), "ak-1");
    EXPECT_EQ(r.Header("X-Ca-Signature-Headers"), "x-ca-key,x-ca-nonce,x-ca-timestamp");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Ca-Signature"), ExpectedSignature(r, "secret-x9"));
  }
  EXPECT_EQ(gateway_.Requests().size(), 2u);
  for (const auto& l : logs_.Messages()) EXPECT_THAT(l, Not(HasSubstr("secret-x9")));
}

TEST_F(GatewayTest, UnsignedWithoutSecretOrWithSigningOff) {
  // Signing needs both the switch and a secret; each case lacks one of them.
  const std::vector<std::pair<bool, std::string>> cases = {{true, ""}, {false, "secret-x9"}};
  for (const auto& [enable, secret] : cases) {
    Configure([&](config::Config& c) {
      c.ThirdPartyAPI.EnableSignature = enable;
      c.ThirdPartyAPI.AppSecret = secret;
    });
    // GetToken is called without Start, so there is no refresh task and the request just made is
    // the newest one. The gateway keeps the requests of earlier cases, hence back().
    auto svc = std::make_shared<service::RtcrtcService>(ctx_);
    ASSERT_TRUE(svc->GetToken(ctx_));
    const auto r = gateway_.Requests().back();
    EXPECT_EQ(r.Header("X-Ca-Signature"), std::nullopt);
    EXPECT_EQ(r.Header("X-Ca-Key"), std::nullopt);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(GatewayTest, VerifiedTlsRefusesTheSelfSignedGateway) {
  Configure([](config::Config& c) { c.ThirdPartyAPI.SkipSSLVerify = false; });
  auto svc = Started();
  // Start survives the failure and leaves the token empty.
  EXPECT_EQ(svc->GetAccessToken(), "");
  // The handshake breaks off before any HTTP is sent, so the gateway has no request to record.
  EXPECT_TRUE(gateway_.Requests().empty());
  const auto errors = logs_.Messages(logger::Level::Error);
  ASSERT_GE(errors.size(), 2u);
  // Only the beginning is compared, as the rest is the TLS failure's own wording. The failed call
  // is logged first, and the start's summary comes last.
  EXPECT_THAT(errors[0], StartsWith("调用第三方接口失败: Post \"" + gateway_.Url(kTokenPath) + "\": "));
  EXPECT_THAT(errors.back(), StartsWith("启动时自动获取token失败: "));
}

TEST_F(GatewayTest, RefreshReplacesTheTokenAndAFailedOneFetchesANewWhileABindWaits) {
  // The first refresh succeeds at once, the second fails after 300 ms. The token path gives at-1
  // at the start and at-3, again after 300 ms, as the replacement. These delays hold the token
  // lock long enough for the bind to meet it.
  gateway_.Script(kRefreshPath, {{200, kToken2}, {500, "no", 300ms}});
  gateway_.Script(kTokenPath, {{200, kToken1}, {200, R"({"code":0,"data":{"accessToken":"at-3"}})", 300ms}});
  auto svc = Started({.RefreshInterval = 100ms, .RetryWait = 10ms});
  ASSERT_TRUE(logs_.WaitFor("token刷新成功，新的token有效期: 3600秒"));
  // Cuts off the id, which differs each time, and compares the rest. rt-1 comes from the first
  // token reply, so the refresh uses the stored refresh token.
  EXPECT_EQ(gateway_.Requests(kRefreshPath)[0].body.substr(gateway_.Requests(kRefreshPath)[0].body.find("\",\"v")),
            R"(","version":"1.0.0","request":{"apiVer":"1.0.0"},"params":{"refreshToken":"rt-1"}})");

  // The second refresh fails; while it and the token request behind it run, the bind waits.
  ASSERT_TRUE(gateway_.WaitForRequests(kRefreshPath, 2));
  // Called while the second refresh is still under way and at-2 is the stored token. A bind that
  // did not wait would send at-2, so at-3 in its body proves that it waited for both requests.
  ASSERT_TRUE(svc->BatchBind(ctx_));
  const auto binds = gateway_.Requests(kBindPath);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_THAT(binds[0].body, HasSubstr(R"("cloudToken":"at-3")"));
  EXPECT_THAT(logs_.Messages(logger::Level::Error),
              ::testing::Contains("刷新token失败: 500 Internal Server Error no，尝试重新获取token"));
}

TEST_F(GatewayTest, ErrorCodeTokenReplyLeavesNoAccessToken) {
  // The HTTP status is 200, so only the code in the body tells that there is no token.
  gateway_.Script(kTokenPath, {{200, R"({"id":"t","code":401})"}});
  auto svc = Started({.RefreshInterval = 3600s, .RetryWait = 10ms, .BindAttempts = 1});
  auto st = svc->BatchBind(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "设备绑定失败，已重试1次: 无法获取有效的access token");
  EXPECT_EQ(logs_.Count("当前没有有效的access token，尝试重新获取"), 1u);
  // One request from the start and one from the bind, which finds no token and tries again before
  // giving up.
  EXPECT_EQ(gateway_.Requests(kTokenPath).size(), 2u);
  // Without a token the attempt fails before any bind request is sent.
  EXPECT_TRUE(gateway_.Requests(kBindPath).empty());
}

TEST(GatewayProcess, BindWithoutTheServiceFails) {
  support::LogCapture logs;
  // The free function works on the process-wide service, which is not set up here: the tests above
  // create service objects of their own. The failure is returned as well as logged, with the same
  // text.
  auto st = service::BatchBind(tovra::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "RTC服务未初始化");
  EXPECT_EQ(logs.Messages(logger::Level::Error), (std::vector<std::string>{"RTC服务未初始化"}));
}

}  // namespace
