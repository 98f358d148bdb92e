/*
 * Drives the camera through an HTTP service, with blocking GET requests that carry their
 * parameters in the query string. Run passes on the camera head's address and login;
 * ProcessMessage turns one message into a direction number and a speed and sends them. A failed
 * Run is only logged, while a failed command goes back to the caller as an error. Both read the
 * configuration anew when called.
 */
#include "rs/server.hpp"

#include <chrono>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/http.hpp"
#include "utils/url.hpp"

namespace rs {
namespace {

constexpr const char* kParamPath = "/raysense-sensors/control_camera/set_rs1_param";
constexpr const char* kPTZPath = "/raysense-sensors/control_camera/camera_ptz_control";

std::chrono::nanoseconds HttpTimeout() { return std::chrono::seconds(config::GetHttpTimeout()); }

// The password goes in as given, so the caller must escape it; this lets Run build the same URL
// with asterisks for the log.
std::string ParamURL(const config::Config& cfg, const std::string& password) {
  const auto& cam = cfg.RaysenseCamera;
  return cfg.RaysenseCameraAddr + kParamPath + "?rs1_ip=" + utils::QueryEscape(cam.IP) +
         "&rs1_port=" + std::to_string(cam.Port) + "&rs1_user=" + utils::QueryEscape(cam.User) +
         "&rs1_pasd=" + password;
}

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position. The search below resumes after the inserted
  // text, so a `to` that contains `from` is not replaced again.
  if (from.empty() || from == to) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// -1 marks an unknown action. 0 is a valid answer ("stop"), so the caller must test for a negative
// number.
int Direction(const std::string& action) {
  if (action == "up") return 1;
  if (action == "down") return 2;
  if (action == "left") return 3;
  if (action == "right") return 4;
  if (action == "stop") return 0;
  if (action == "zoom_in") return 5;
  if (action == "zoom_out") return 6;
  return -1;
}

}  // namespace

void RSServer::Run() {
  const auto cfg = config::Cfg();
  if (!cfg->Camera.Raysense) return;
  auto& log = logger::Log();
  const std::string url = ParamURL(*cfg, utils::QueryEscape(cfg->RaysenseCamera.Passwd));
  const std::string masked = ParamURL(*cfg, "****");
  log.Infof("Setting Raysense camera params: %s", masked);
  auto reply = tovra::Request(ctx, url, "GET", std::nullopt, HttpTimeout(), nullptr, false);
  if (!reply) {
    // The transport's error names the URL; the password stays out of the log.
    log.Errorf("Failed to set Raysense camera params: %v", ReplaceAll(reply.error().Text(), url, masked));
    return;
  }
  // Any HTTP status ends up here, an error status too: it is logged, not checked.
  log.Infof("Set Raysense camera params response: status=%d, body=%s", reply->status,
            std::string(reply->body.begin(), reply->body.end()));
}

tovra::Status RSServer::ProcessMessage(const std::string&, const tovra::Value& msg) {
  auto data = tovra::ConvertParam<ptzData>(msg);
  if (!data) return tovra::Fail(data.error());
  // Only an absent speed or a literal -1 becomes 1; 0 and other negatives are sent unchanged,
  // unlike in the UDP harness.
  if (data->Speed == -1) data->Speed = 1;
  const int direction = Direction(data->Action);
  if (direction < 0) return tovra::Fail(tovra::Sprintf("invalid direction: %s", data->Action));

  auto& log = logger::Log();
  // "zoom_in" at speed 3 gives camera_direction=5&camera_speed=3.
  const std::string url = config::Cfg()->RaysenseCameraAddr + kPTZPath + "?camera_direction=" +
                          std::to_string(direction) + "&camera_speed=" + std::to_string(data->Speed);
  log.Infof("sending PTZ command to Raysense API: %s", url);
  auto reply = tovra::Request(ctx, url, "GET", std::nullopt, HttpTimeout(), nullptr, false);
  if (!reply) return tovra::Fail(reply.error());
  log.Infof("response:value=%v", tovra::Sprintf("{%s %d bytes}", reply->statusText, reply->body.size()));
  if (reply->status != 200) {
    return tovra::Fail(tovra::Sprintf("API returned status %d: %s", reply->status,
                                      std::string(reply->body.begin(), reply->body.end())));
  }
  log.Infof("PTZ command executed: direction=%s, camera_direction=%d, speed=%d", data->Action, direction, data->Speed);
  return {};
}

}  // namespace rs
