/*
 * Reads the credentials file afresh on each request and merges it into the running gateway
 * settings. A file that is missing or does not decode yields empty settings rather than an error,
 * so start-up goes on without it. Only the write-back of the bound id reports failure.
 */
#include "config/license.hpp"

#include <string_view>

#include "config/config.hpp"
#include "tovra/files.hpp"
#include "tovra/format.hpp"

namespace config {
namespace {

std::optional<std::string> ReadText(const std::string& path) {
  auto bytes = tovra::ReadFileToByte(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<License> GetLicense() {
  auto text = ReadText(Cfg()->LicenseFile);
  if (!text) return std::nullopt;
  License license;
  if (!tovra::Unmarshal(*text, license)) return std::nullopt;
  return license;
}

ThirdPartyAPI GetThirdPartyAPIConfigFromLicense() {
  ThirdPartyAPI api;
  auto license = GetLicense();
  if (!license) return api;
  const ProductInfo& p = license->ProductInfo;
  api.BaseDomain = p.BaseDomain;
  api.AppKey = p.AppKey;
  api.AppSecret = p.AppSecret;
  api.ProductKey = p.ProductKey;
  api.DeviceName = p.DeviceName;
  api.DeviceSecret = p.DeviceSecret;
  api.OpenId = p.OpenId;
  return api;
}

std::string GetOpenIdFromFile() {
  // Copied, so the path stays valid even if the running configuration is replaced during the read.
  const std::string path = Cfg()->ThirdPartyAPI.OpenIdFilePath;
  if (path.empty()) return "";
  auto text = ReadText(path);
  return text ? tovra::TrimSpace(*text) : "";
}

void LoadThirdPartyAPIConfig() {
  // Both files are read before UpdateCfg is entered, so the callback only assigns strings.
  const ThirdPartyAPI file = GetThirdPartyAPIConfigFromLicense();
  const std::string open_id = GetOpenIdFromFile();
  UpdateCfg([&](Config& next) {
    ThirdPartyAPI& api = next.ThirdPartyAPI;
    auto fill = [](std::string& running, const std::string& from_file) {
      // Values already running win; the file only fills gaps.
      if (running.empty() && !from_file.empty()) running = from_file;
    };
    fill(api.BaseDomain, file.BaseDomain);
    fill(api.AppKey, file.AppKey);
    fill(api.AppSecret, file.AppSecret);
    fill(api.ProductKey, file.ProductKey);
    fill(api.DeviceName, file.DeviceName);
    fill(api.DeviceSecret, file.DeviceSecret);
    // The openId file works the other way round: its text replaces a running value.
    if (!open_id.empty()) api.OpenId = open_id;
    // Depends on the file's own pair, even where running values were kept, and never switches
    // signing off.
    if (!file.AppKey.empty() && !file.AppSecret.empty()) api.EnableSignature = true;
    return true;
  });
}

tovra::Status UpdateLicenseIotID(const std::string& iotID) {
  auto license = GetLicense();
  // Stops before the write, so an unreadable file is not replaced by a nearly empty one.
  if (!license) return tovra::Fail("无法读取license文件");
  license->ProductInfo.IotID = iotID;
  return tovra::WriteJsonToFile(Cfg()->LicenseFile, *license);
}

}  // namespace config
