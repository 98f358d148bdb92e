// The device credentials file (JSON, named by `licenseFile`, relative to the working directory)
// and the outside-gateway settings taken from it.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace config {

struct ThirdPartyAPI;

struct ProductInfo {
  std::string VID;
  std::string AppSecret;
  std::string AppKey;
  std::string ProductKey;
  std::string DeviceName;
  std::string IotID;
  std::string BaseDomain;
  std::string DeviceSecret;
  std::string ProductType;
  std::string ProductSecret;
  std::string OpenId;
  static constexpr auto Fields() {
    using Self = ProductInfo;
    return std::tuple{TOVRA_FIELD(VID, "VID"),
                      TOVRA_FIELD(AppSecret, "AppSecret"),
                      TOVRA_FIELD(AppKey, "AppKey"),
                      TOVRA_FIELD(ProductKey, "ProductKey"),
                      TOVRA_FIELD(DeviceName, "DeviceName"),
                      TOVRA_FIELD(IotID, "IotID"),
                      TOVRA_FIELD(BaseDomain, "baseDomain"),
                      TOVRA_FIELD(DeviceSecret, "DeviceSecret"),
                      TOVRA_FIELD(ProductType, "ProductType"),
                      TOVRA_FIELD(ProductSecret, "ProductSecret"),
                      TOVRA_FIELD(OpenId, "OpenId")};
  }
  bool operator==(const ProductInfo&) const = default;
};

struct License {
  std::string Version;
  std::string ExpirationDate;
  config::ProductInfo ProductInfo;
  static constexpr auto Fields() {
    using Self = License;
    return std::tuple{TOVRA_FIELD(Version, "Version"), TOVRA_FIELD(ExpirationDate, "ExpirationDate"),
                      TOVRA_FIELD(ProductInfo, "ProductInfo")};
  }
  bool operator==(const License&) const = default;
};

// The credentials file decoded; nothing when it cannot be read or is not JSON of that shape.
std::optional<License> GetLicense();

// The credentials file mapped onto the gateway settings; empty when there is no usable file.
ThirdPartyAPI GetThirdPartyAPIConfigFromLicense();

// Completes the running gateway settings from the credentials file and the openId file
// (start-up calls it once, right after Load).
void LoadThirdPartyAPIConfig();

// The trimmed text of the openId file; empty when `openIdFilePath` is empty or unreadable.
std::string GetOpenIdFromFile();

// Writes the bound device's id into the credentials file, keeping the file's other listed keys.
tovra::Status UpdateLicenseIotID(const std::string& iotID);

}  // namespace config
