// The device credentials file and the gateway settings taken from it.
#include "config/config.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;

// Checks how the device credentials file is read, merged into the running gateway settings and
// rewritten with a new IotID. The functions under test find their files through the process-wide
// configuration, so each test first publishes one with Use that points into its own temporary
// folder. Merged settings are published the same way and read back through Cfg(). This text is a
// complete file in which only IotID is empty.
const char* const kLicense = R"({"Version":"2","ExpirationDate":"2030-01-01","ProductInfo":{"VID":"v1",
  "AppSecret":"as","AppKey":"ak","ProductKey":"pk","DeviceName":"dn","IotID":"","baseDomain":"iot.example",
  "DeviceSecret":"ds","ProductType":"pt","ProductSecret":"ps","OpenId":"oid"}})";

class LicenseFixture : public ::testing::Test {
 protected:
  // Runs with `yaml` as the running gateway settings and the files of this folder.
  void Use(ThirdPartyAPI yaml = {}) {
    // Starting from the defaults each time keeps settings published by an earlier test out of this
    // one.
    Config cfg = Defaults();
    cfg.LicenseFile = (dir / "license").string();
    // An empty path has to stay empty, meaning that no openId file is configured; joined to the
    // folder it would name the folder itself.
    yaml.OpenIdFilePath = yaml.OpenIdFilePath.empty() ? "" : (dir / yaml.OpenIdFilePath).string();
    cfg.ThirdPartyAPI = yaml;
    SetCfg(std::make_shared<const Config>(cfg));
  }
  support::TempDir dir;
};

TEST_F(LicenseFixture, ReadsTheFileWhateverTheLetterCaseOfItsKeys) {
  Use();
  // The keys are spelled in lower, upper and mixed case on purpose, and both the section name and
  // its members must match.
  dir.Write("license", R"({"version":"2","productinfo":{"appkey":"ak","APPSECRET":"as","BaseDomain":"d"}})");
  auto license = GetLicense();
  ASSERT_TRUE(license.has_value());
  EXPECT_EQ(license->Version, "2");
  EXPECT_EQ(license->ProductInfo.AppKey, "ak");
  EXPECT_EQ(license->ProductInfo.AppSecret, "as");
  EXPECT_EQ(license->ProductInfo.BaseDomain, "d");
}

TEST_F(LicenseFixture, UnusableFilesGiveNothing) {
  Use();
  EXPECT_FALSE(GetLicense().has_value()) << "missing";
  // In order: a syntax error, a value of the wrong type, a section that is a list, and a list as
  // the whole document. One bad value makes the whole file unusable.
  for (const char* text : {"not json", R"({"ProductInfo":{"AppKey":5}})", R"({"ProductInfo":[]})", "[1]"}) {
    dir.Write("license", text);
    EXPECT_FALSE(GetLicense().has_value()) << text;
    // The caller gets empty settings here, not an error.
    EXPECT_EQ(GetThirdPartyAPIConfigFromLicense(), ThirdPartyAPI{}) << text;
  }
}

TEST_F(LicenseFixture, MapsTheFileOntoTheGatewaySettings) {
  Use();
  dir.Write("license", kLicense);
  ThirdPartyAPI api = GetThirdPartyAPIConfigFromLicense();
  EXPECT_EQ(api.BaseDomain, "iot.example");
  EXPECT_EQ(api.AppKey, "ak");
  EXPECT_EQ(api.AppSecret, "as");
  EXPECT_EQ(api.ProductKey, "pk");
  EXPECT_EQ(api.DeviceName, "dn");
  EXPECT_EQ(api.DeviceSecret, "ds");
  // The plain mapping includes OpenId, while the merge tested below does not take it from this
  // file.
  EXPECT_EQ(api.OpenId, "oid");
}

// One merge: the files on disk, the running settings before it and the settings expected after it.
struct CompleteCase {
  std::string name;
  std::string license;  // "" : no file
  std::string open_id;  // "" : no openId file
  ThirdPartyAPI yaml;
  ThirdPartyAPI want;
};

class Complete : public LicenseFixture, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(Complete, FillsOnlyEmptyValues) {
  const CompleteCase& c = GetParam();
  if (!c.license.empty()) dir.Write("license", c.license);
  ThirdPartyAPI yaml = c.yaml;
  if (!c.open_id.empty()) {
    dir.Write("openid", c.open_id);
    // Only the bare name is set here; Use turns it into a path in the temporary folder.
    yaml.OpenIdFilePath = "openid";
  }
  // The settings must be published before the load, which merges into the running configuration.
  Use(yaml);
  LoadThirdPartyAPIConfig();
  ThirdPartyAPI got = Cfg()->ThirdPartyAPI;
  // The path differs with each temporary folder, so it is cleared before the whole records are
  // compared.
  got.OpenIdFilePath.clear();
  EXPECT_EQ(got, c.want);
}

// Fields without a parameter keep the values of a fresh record, so comparing whole records also
// shows that the merge left them alone.
ThirdPartyAPI Api(std::string base, std::string key, std::string secret, std::string product, std::string device,
                  std::string device_secret, std::string open_id, bool signature) {
  ThirdPartyAPI a;
  a.BaseDomain = base;
  a.AppKey = key;
  a.AppSecret = secret;
  a.ProductKey = product;
  a.DeviceName = device;
  a.DeviceSecret = device_secret;
  a.OpenId = open_id;
  a.EnableSignature = signature;
  return a;
}

// A running value wins over the license file, as "mine" and "my-device" show, and gaps are filled.
// The license's OpenId "oid" is not merged; OpenId comes from its own file, which is trimmed and
// replaces even a set value unless it is blank. Signing is switched on only if the license itself
// holds both key and secret: "ak" from the file plus "yaml-secret" from the running settings
// leaves it off, and so do "k" and "s" without a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Complete,
    ::testing::Values(
        CompleteCase{"EmptyRunningValuesTakeTheFile", kLicense, "", {},
                     Api("iot.example", "ak", "as", "pk", "dn", "ds", "", true)},
        CompleteCase{"RunningValuesWin", kLicense, "",
                     Api("mine", "", "", "", "my-device", "", "yaml-oid", false),
                     Api("mine", "ak", "as", "pk", "my-device", "ds", "yaml-oid", true)},
        CompleteCase{"OpenIdFileReplacesTheYamlValue", "", "  file-oid \n", Api("", "", "", "", "", "", "yaml", false),
                     Api("", "", "", "", "", "", "file-oid", false)},
        CompleteCase{"EmptyOpenIdFileKeepsTheYamlValue", "", " \n", Api("", "", "", "", "", "", "yaml", false),
                     Api("", "", "", "", "", "", "yaml", false)},
        CompleteCase{"SignatureOnlyWithKeyAndSecretInTheFile",
                     R"({"ProductInfo":{"AppKey":"ak","AppSecret":""}})", "",
                     Api("", "", "yaml-secret", "", "", "", "", false),
                     Api("", "ak", "yaml-secret", "", "", "", "", false)},
        CompleteCase{"NoFileLeavesEverything", "", "", Api("", "k", "s", "", "", "", "", false),
                     Api("", "k", "s", "", "", "", "", false)}),
    [](const auto& info) { return info.param.name; });

TEST_F(LicenseFixture, OpenIdFileNamesNothingOrNothingReadable) {
  Use();
  // No path configured and a path to a missing file give the same empty text.
  EXPECT_EQ(GetOpenIdFromFile(), "");
  ThirdPartyAPI with_path;
  with_path.OpenIdFilePath = "missing";
  Use(with_path);
  EXPECT_EQ(GetOpenIdFromFile(), "");
}

TEST_F(LicenseFixture, UpdateIotIDRewritesTheListedKeysOnly) {
  Use();
  // The input has an unknown key at each level, a section name in lower case and most of the known
  // keys missing.
  const auto path = dir.Write("license", R"({"Version":"2","Extra":"dropped","productinfo":{"AppKey":"ak",
    "Unknown":1,"ProductSecret":"ps"}})");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(UpdateLicenseIotID("iot-42").has_value());
  // The file is written anew from the known fields: unknown keys go, missing ones appear as empty
  // strings, and key names and their order become the standard ones.
  EXPECT_EQ(support::ReadFile(path),
            R"({"Version":"2","ExpirationDate":"","ProductInfo":{"VID":"","AppSecret":"","AppKey":"ak",)"
            R"("ProductKey":"","DeviceName":"","IotID":"iot-42","baseDomain":"","DeviceSecret":"",)"
            R"("ProductType":"","ProductSecret":"ps","OpenId":""}})");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
}

TEST_F(LicenseFixture, UpdateIotIDWithoutAUsableFileFails) {
  Use();
  auto st = UpdateLicenseIotID("iot-42");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "无法读取license文件");
  // A failed update must not leave a new, nearly empty license behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "license"));
}

}  // namespace
}  // namespace config
