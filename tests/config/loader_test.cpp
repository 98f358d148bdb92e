// The configuration loader: file choice, defaults, decoding, overrides and reloads.
#include "config/loader.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A loader over a temporary folder with its own environment and captured output.
class LoaderFixture : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a loader must not outlive it, and changes to env are
  // seen by a loader that already exists. The default program name matters: a name such as
  // loader_test would select the test environment and with it other files.
  std::unique_ptr<Loader> MakeLoader(std::string program = "/opt/tolvane/tolvane") {
    return std::make_unique<Loader>(LoaderOptions{
        .folder = dir.Path().string(),
        .getenv = [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          // An absent variable and one set to an empty text are kept apart, as with the real
          // environment.
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .program = std::move(program),
        .print = [this](std::string_view text) { out += text; },
    });
  }

  // A failed load is recorded with its error text, and the test goes on with an empty Config
  // instead of reading a missing value.
  Config MustLoad(Loader& loader) {
    auto cfg = loader.LoadFirst();
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    return cfg.value_or(Config{});
  }

  // Rewrites a file with a modification time later than any before it.
  void Rewrite(const std::string& name, const std::string& text) {
    auto path = dir.Write(name, text);
    // The offset grows with each call, one second ahead, then two, so two quick rewrites still get
    // different times on a file system with coarse time stamps.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++bumps));
  }

  // Serves as the loader's configuration folder.
  support::TempDir dir;
  std::map<std::string, std::string> env;
  // Collects what the loader prints. Tests clear it to look at the output of one step alone.
  std::string out;
  int bumps = 0;
};

TEST_F(LoaderFixture, NoFileGivesTheDeclaredDefaults) {
  auto loader = MakeLoader();
  Config cfg = MustLoad(*loader);
  EXPECT_EQ(cfg, Defaults());
  // A missing file is reported but is no error: the load succeeds with the defaults.
  EXPECT_EQ(out, "Failed to find configuration " + (dir / "agent.application.yml").string() + "\n");

  // Values of the key table that other modules rely on.
  EXPECT_EQ(cfg.Web.Host, "0.0.0.0");
  // The port is held as text, unlike the numeric settings below.
  EXPECT_EQ(cfg.Web.Port, "18401");
  EXPECT_EQ(cfg.HttpTimeout, 120);
  EXPECT_EQ(cfg.AgentData.Dialect, "sqlite3");
  EXPECT_EQ(cfg.AiAlarmData.Dialect, "sqlite3");
  EXPECT_EQ(cfg.Etcd.NewId, 1);
  EXPECT_EQ(cfg.DDS.DomainId, 100u);
  EXPECT_TRUE(cfg.AIApplication.AutoRestart);
  EXPECT_TRUE(cfg.Camera.VendorRoute);
  EXPECT_TRUE(cfg.Camera.GBDevice);
  EXPECT_FALSE(cfg.Camera.Raysense);
  EXPECT_TRUE(cfg.ThirdPartyAPI.EnableBatchBind);
  EXPECT_FALSE(cfg.ThirdPartyAPI.EnableSignature);
  EXPECT_EQ(cfg.QuerySecret.Key, "api-key");
  EXPECT_EQ(cfg.WSClient.PingTimeout, 10);
  EXPECT_EQ(cfg.AiAlaramInfo.SleepTime, 2);
  EXPECT_EQ(cfg.DoubaoSeed.MaxTokens, 2048);
  EXPECT_EQ(cfg.LicenseFile, "license");
  EXPECT_TRUE(cfg.Applications.empty());
  EXPECT_TRUE(cfg.CameraProfiles.empty());

  // The silent switch drops the line.
  out.clear();
  env["TOLVANE_CONFIG_SILENT"] = "true";
  // A second loader makes a first load again, so the missing line is due to the switch and not to
  // an earlier report.
  MustLoad(*MakeLoader());
  EXPECT_EQ(out, "");
}

// Files and environment that go in, and the two settings that show which file each value came
// from.
struct FileCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;
  std::string program;
  std::string want_port;      // web.port after loading
  std::string want_host;      // web.host after loading
  std::string want_printed;   // a text the output holds ("" : the output is empty)
};

class FileChoice : public LoaderFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileChoice, PicksAndLayersTheFiles) {
  const FileCase& c = GetParam();
  for (const auto& [name, text] : c.files) dir.Write(name, text);
  env = c.env;
  // An empty program in a case stands for the ordinary program name.
  Config cfg = MustLoad(*MakeLoader(c.program.empty() ? "/opt/tolvane/tolvane" : c.program));
  EXPECT_EQ(cfg.Web.Port, c.want_port);
  EXPECT_EQ(cfg.Web.Host, c.want_host);
  // An empty expectation is a check too: nothing may be printed.
  if (c.want_printed.empty()) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_THAT(out, HasSubstr(c.want_printed));
  }
}

// The port is a bare number here and quoted in the next text; both end up as text. Only this one
// sets a host, so the host tells whether this layer was read.
const std::string kMain = "web:\n  host: 10.0.0.1\n  port: 1000\n";
const std::string kDevelopment = "web:\n  port: \"2000\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FileChoice,
    ::testing::Values(
        FileCase{"MainOnly", {{"agent.application.yml", kMain}}, {}, "", "1000", "10.0.0.1", ""},
        FileCase{"EnvironmentFileWins",
                 {{"agent.application.yml", kMain}, {"agent.application.development.yml", kDevelopment}},
                 {}, "", "2000", "10.0.0.1", ""},
        FileCase{"EnvironmentFileAlone", {{"agent.application.development.yml", kDevelopment}}, {}, "", "2000",
                 "0.0.0.0", ""},
        FileCase{"ExampleWhenNeitherExists",
                 {{"agent.application.example.yml", kMain}}, {}, "", "1000", "10.0.0.1",
                 "using example file "},
        FileCase{"ExampleIgnoredBesideMain",
                 {{"agent.application.yml", kDevelopment}, {"agent.application.example.yml", kMain}}, {}, "",
                 "2000", "0.0.0.0", ""},
        FileCase{"DevSelectsItsOwnPair",
                 {{"agent.application.yml", kMain},
                  {"agent.application.dev.yml", "web:\n  host: 10.9.9.9\n"},
                  {"agent.application.dev.development.yml", kDevelopment}},
                 {{"ENV", "dev"}}, "", "2000", "10.9.9.9", ""},
        FileCase{"NamedEnvironment",
                 {{"agent.application.yml", kMain}, {"agent.application.prod.yml", "web:\n  port: 3000\n"},
                  {"agent.application.development.yml", kDevelopment}},
                 {{"TOLVANE_CONFIG_ENV", "prod"}}, "", "3000", "10.0.0.1", ""},
        FileCase{"TestProgramsUseTheTestEnvironment",
                 {{"agent.application.yml", kMain}, {"agent.application.test.yml", "web:\n  port: 4000\n"}},
                 {}, "/build/loader_test", "4000", "10.0.0.1", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoaderFixture, DebugPrintShowsEnvironmentFilesAndMaskedResult) {
  dir.Write("agent.application.yml", "personSync:\n  password: hunter2\nserialNumber: SN-7\n");
  env["TOLVANE_CONFIG_VERBOSE"] = "true";
  MustLoad(*MakeLoader());
  EXPECT_THAT(out, HasSubstr("Current environment: 'development'"));
  EXPECT_THAT(out, HasSubstr((dir / "agent.application.yml").string()));
  // Ordinary values are printed in clear; only the secret in the next check is masked.
  EXPECT_THAT(out, HasSubstr("SN-7"));
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, Not(HasSubstr("Plumtree58")));  // nor a built-in one
}

// No secret is built in: each comes from the configuration, and the shipped example holds the
// values of a local run.
TEST_F(LoaderFixture, SecretsComeOnlyFromTheConfiguration) {
  // Ties the key as EmptySecrets reports it to a way of reading the value and to what the shipped
  // example must hold.
  struct Secret {
    std::string key;
    std::function<std::string(const Config&)> value;
    std::string example;
  };
  const Secret secrets[] = {
      {"querySecret.value", [](const Config& c) { return c.QuerySecret.Value; },
       "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"},
      {"raysenseCamera.rs1_passwd", [](const Config& c) { return c.RaysenseCamera.Passwd; }, "wxyz9083"},
      {"personSync.password", [](const Config& c) { return c.PersonSync.Password; }, "Plumtree58"},
  };
  // The example comes from the source tree, so a change to its secrets has to be made here as
  // well. As the only file in the folder it is the one loaded.
  fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "etc/agent.application.example.yml",
                dir / "agent.application.example.yml");
  const Config example = MustLoad(*MakeLoader());
  for (const Secret& s : secrets) {
    EXPECT_EQ(s.value(Defaults()), "") << s.key;
    EXPECT_EQ(s.value(example), s.example) << s.key;
  }
  // The names come in a fixed order, joined by a comma and a space.
  EXPECT_EQ(EmptySecrets(Defaults()), "querySecret.value, raysenseCamera.rs1_passwd, personSync.password");
  EXPECT_EQ(EmptySecrets(example), "");

  // Once a main file exists the example is no longer read, so the two secrets this file does not
  // give are empty again.
  dir.Write("agent.application.yml", "raysenseCamera:\n  rs1_passwd: pw\n");
  EXPECT_EQ(EmptySecrets(MustLoad(*MakeLoader())), "querySecret.value, personSync.password");
}

TEST_F(LoaderFixture, ListEntriesNeverTakeDeclaredDefaults) {
  // Some entries leave out a key that has a declared default elsewhere, such as autoRestart, which
  // the single aiApplication section also omits.
  dir.Write("agent.application.yml", R"(
applications:
  - name: a
    command: /bin/true
  - name: b
    autoRestart: true
aiApplication:
  name: corvane
cameraProfiles:
  - cameraId: c1
    vendor: raysense
  - cameraId: c2
    enable: true
    timeout: 12
    capabilities: [move, getRotation]
aiAlaramInfo:
  alarams:
    - name: smoke
      cameraid: 3
)");
  Config cfg = MustLoad(*MakeLoader());
  ASSERT_EQ(cfg.Applications.size(), 2u);
  // An entry without the key gets the plain false, although the same field is true by default in
  // the aiApplication section.
  EXPECT_FALSE(cfg.Applications[0].AutoRestart);
  EXPECT_TRUE(cfg.Applications[1].AutoRestart);
  EXPECT_TRUE(cfg.AIApplication.AutoRestart);  // a record, not a list entry
  ASSERT_EQ(cfg.CameraProfiles.size(), 2u);
  EXPECT_FALSE(cfg.CameraProfiles[0].Enable);
  EXPECT_EQ(cfg.CameraProfiles[0].Timeout, 0);
  EXPECT_TRUE(cfg.CameraProfiles[1].Enable);
  EXPECT_EQ(cfg.CameraProfiles[1].Timeout, 12);
  EXPECT_EQ(cfg.CameraProfiles[1].Capabilities, (std::vector<std::string>{"move", "getRotation"}));
  ASSERT_EQ(cfg.AiAlaramInfo.Alarams.size(), 1u);
  EXPECT_EQ(cfg.AiAlaramInfo.Alarams[0].CameraId, 3);
  // Giving the list inside a section does not cost the section its own defaults.
  EXPECT_EQ(cfg.AiAlaramInfo.SleepTime, 2);
}

TEST_F(LoaderFixture, ScalarFormsAndUnknownKeys) {
  // Unknown keys are ignored at the top and inside a section. The values cover the words no and
  // True, a hexadecimal number, an unquoted number for a text field and a null.
  dir.Write("agent.application.yml", R"(
unknownSection: {a: 1}
camera:
  gbDevice: no
  raysense: True
  whatever: 1
thirdPartyAPI:
  openId: ""
httpTimeout: 0x1e
dds:
  domainId: 7
serialNumber: 12345
etcd:
  newId: ~
)");
  Config cfg = MustLoad(*MakeLoader());
  EXPECT_FALSE(cfg.Camera.GBDevice);
  EXPECT_TRUE(cfg.Camera.Raysense);
  // 0x1e is 16 + 14.
  EXPECT_EQ(cfg.HttpTimeout, 30);
  EXPECT_EQ(cfg.DDS.DomainId, 7u);
  EXPECT_EQ(cfg.SerialNumber, "12345");  // a number read into a text keeps its text
  EXPECT_EQ(cfg.Etcd.NewId, 1);          // null keeps the default
}

// A file text that must be refused and a part of the error it must give.
struct BadFileCase {
  std::string name;
  std::string text;
  std::string want_error;
};

class BadFile : public LoaderFixture, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFile, FailsWithWhereAndWhat) {
  dir.Write("agent.application.yml", GetParam().text);
  // A bad file fails the first load as a whole; there is no fall-back to the defaults as with a
  // missing file.
  auto cfg = MakeLoader()->LoadFirst();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().Text(), HasSubstr(GetParam().want_error));
  // Each error names the file, whichever kind of mistake it is.
  EXPECT_THAT(cfg.error().Text(), HasSubstr("agent.application.yml"));
}

// The first case pins the exact place: in "  gbDevice: maybe" two spaces, nine characters of key
// and colon and one more space take twelve columns, so the value starts at column 13. The others
// cover wrong number forms, a scalar, list or mapping where another kind is due, and broken
// syntax.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFile,
    ::testing::Values(BadFileCase{"TruthNotATruth", "camera:\n  gbDevice: maybe\n", "line 2, column 13"},
                      BadFileCase{"NumberNotANumber", "httpTimeout: soon\n", "httpTimeout"},
                      BadFileCase{"FractionIntoWhole", "httpTimeout: 1.5\n", "not a whole number"},
                      BadFileCase{"NegativeIntoUnsigned", "dds:\n  domainId: -1\n", "out of range"},
                      BadFileCase{"MappingIntoText", "serialNumber: {a: 1}\n", "serialNumber"},
                      BadFileCase{"ScalarIntoList", "applications: none\n", "applications"},
                      BadFileCase{"SectionNotAMapping", "web: [1, 2]\n", "web"},
                      BadFileCase{"Syntax", "web:\n  host: [unclosed\n", "line"}),
    [](const auto& info) { return info.param.name; });

// An optional file, the variables laid over it and a check of the loaded result. The check is a
// function because each case looks at different fields.
struct OverrideCase {
  std::string name;
  std::string file;
  std::map<std::string, std::string> env;
  std::function<void(const Config&)> check;
};

class Overrides : public LoaderFixture, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(Overrides, ApplyAfterTheFiles) {
  // Without a file the overrides apply to the defaults.
  if (!GetParam().file.empty()) dir.Write("agent.application.yml", GetParam().file);
  env = GetParam().env;
  GetParam().check(MustLoad(*MakeLoader()));
}

// A variable is named by the prefix and the field path joined with underscores, in the fields' own
// spelling or all in upper case. An empty variable counts as unset, so the upper-case one supplies
// 31. TOLVANE_CONFIG_PREFIX replaces the prefix: with ROBOT only ROBOT_HttpTimeout counts, giving
// 5 and not 6, and "-" means no prefix at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Overrides,
    ::testing::Values(
        OverrideCase{"SpelledAsTheField", "httpTimeout: 90\n", {{"TOLVANE_HttpTimeout", "30"}},
                     [](const Config& c) { EXPECT_EQ(c.HttpTimeout, 30); }},
        OverrideCase{"UpperCase", "httpTimeout: 90\n", {{"TOLVANE_HTTPTIMEOUT", "30"}},
                     [](const Config& c) { EXPECT_EQ(c.HttpTimeout, 30); }},
        OverrideCase{"EmptyValueIsNoOverride", "httpTimeout: 90\n",
                     {{"TOLVANE_HttpTimeout", ""}, {"TOLVANE_HTTPTIMEOUT", "31"}},
                     [](const Config& c) { EXPECT_EQ(c.HttpTimeout, 31); }},
        OverrideCase{"TruthWords", "",
                     {{"TOLVANE_Camera_GBDevice", "F"}, {"TOLVANE_Camera_Raysense", "no"},
                      {"TOLVANE_CAMERA_UNIPOD", "0"}, {"TOLVANE_Camera_VendorRoute", "FALSE"}},
                     [](const Config& c) {
                       EXPECT_FALSE(c.Camera.GBDevice);
                       EXPECT_TRUE(c.Camera.Raysense);  // only 0, f and false are false
                       // Set through the upper-case spelling, which works for nested fields as
                       // well.
                       EXPECT_FALSE(c.Camera.UniPod);
                       EXPECT_FALSE(c.Camera.VendorRoute);
                     }},
        OverrideCase{"TextUnchanged", "", {{"TOLVANE_Web_Port", "0020"}, {"TOLVANE_SerialNumber", "[x]"}},
                     [](const Config& c) {
                       // A text field takes the variable as it stands: the zeros stay, and "[x]"
                       // is not read as a list.
                       EXPECT_EQ(c.Web.Port, "0020");
                       EXPECT_EQ(c.SerialNumber, "[x]");
                     }},
        OverrideCase{"YamlNumberAndFlowList", "",
                     {{"TOLVANE_DDS_DomainId", "42"}, {"TOLVANE_Etcd_ServerList", "[a, b]"}},
                     [](const Config& c) {
                       EXPECT_EQ(c.DDS.DomainId, 42u);
                       // For a list field the variable is read as YAML, so one value can give the
                       // whole list.
                       EXPECT_EQ(c.Etcd.ServerList, (std::vector<std::string>{"a", "b"}));
                     }},
        OverrideCase{"ListEntryByIndex", "cameraProfiles:\n  - cameraId: c1\n  - cameraId: c2\n",
                     {{"TOLVANE_CameraProfiles_1_Enable", "true"}, {"TOLVANE_CameraProfiles_1_Timeout", "9"}},
                     [](const Config& c) {
                       ASSERT_EQ(c.CameraProfiles.size(), 2u);
                       // Indexes count from 0, so only the second entry changes and the first
                       // keeps its plain false.
                       EXPECT_FALSE(c.CameraProfiles[0].Enable);
                       EXPECT_TRUE(c.CameraProfiles[1].Enable);
                       EXPECT_EQ(c.CameraProfiles[1].Timeout, 9);
                     }},
        OverrideCase{"EmptyListFilledFromEnvironment", "",
                     {{"TOLVANE_Applications_0_Name", "a"}, {"TOLVANE_Applications_1_Command", "/bin/b"},
                      {"TOLVANE_Applications_3_Name", "after a gap"}},
                     [](const Config& c) {
                       // Entries are added from index 0 upward until one has no variables. Index 2
                       // is missing, so the variable for index 3 has no effect.
                       ASSERT_EQ(c.Applications.size(), 2u);
                       EXPECT_EQ(c.Applications[0].Name, "a");
                       EXPECT_EQ(c.Applications[1].Command, "/bin/b");
                       // Entries made from variables do not take the declared default of true
                       // either.
                       EXPECT_FALSE(c.Applications[0].AutoRestart);
                     }},
        OverrideCase{"OwnPrefix", "", {{"TOLVANE_CONFIG_PREFIX", "ROBOT"}, {"ROBOT_HttpTimeout", "5"},
                                       {"TOLVANE_HttpTimeout", "6"}},
                     [](const Config& c) { EXPECT_EQ(c.HttpTimeout, 5); }},
        OverrideCase{"NoPrefix", "", {{"TOLVANE_CONFIG_PREFIX", "-"}, {"HttpTimeout", "7"}},
                     [](const Config& c) { EXPECT_EQ(c.HttpTimeout, 7); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoaderFixture, OverrideThatDoesNotDecodeFailsTheLoad) {
  env["TOLVANE_HttpTimeout"] = "soon";
  auto cfg = MakeLoader()->LoadFirst();
  ASSERT_FALSE(cfg.has_value());
  // The message names the variable, since no file is at fault here.
  EXPECT_THAT(cfg.error().Text(), HasSubstr("TOLVANE_HttpTimeout"));
}

TEST_F(LoaderFixture, ReloadFollowsTheFiles) {
  dir.Write("agent.application.yml", "httpTimeout: 90\ncamera:\n  gbDevice: false\n");
  auto loader = MakeLoader();
  // Check works from the configuration passed to it, so the test keeps its own running copy and
  // replaces it after each successful reload.
  Config running = MustLoad(*loader);
  ASSERT_FALSE(running.Camera.GBDevice);

  // An empty result means there is nothing to publish.
  EXPECT_FALSE(loader->Check(running).has_value()) << "nothing changed";

  // The default comes back before the file sets the key again.
  Rewrite("agent.application.yml", "httpTimeout: 60\ncamera:\n  gbDevice: false\n");
  auto next = loader->Check(running);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->HttpTimeout, 60);
  EXPECT_FALSE(next->Camera.GBDevice);
  // Without this step the next check would start from 90 instead of 60, and the retained value
  // below would be a different one.
  running = *next;

  // Key removed: the default applies again; a removed non-zero value stays.
  Rewrite("agent.application.yml", "serialNumber: SN\n");
  next = loader->Check(running);
  ASSERT_TRUE(next.has_value());
  // Defaults go only into values that are empty: false counts as empty and turns back to true,
  // while 60 does not and stays instead of returning to 120.
  EXPECT_TRUE(next->Camera.GBDevice);
  EXPECT_EQ(next->HttpTimeout, 60);
  running = *next;

  // A new environment file is picked up.
  Rewrite("agent.application.development.yml", "serialNumber: SN2\n");
  // The main file has not changed since the last check; the appearance of a second file is enough
  // to trigger a reload, and its value wins.
  next = loader->Check(running);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->SerialNumber, "SN2");
  // Successful reloads print nothing.
  EXPECT_EQ(out, "");
}

TEST_F(LoaderFixture, ReloadOfABadFileKeepsRunningValuesAndRetries) {
  dir.Write("agent.application.yml", "httpTimeout: 90\n");
  auto loader = MakeLoader();
  Config running = MustLoad(*loader);

  Rewrite("agent.application.yml", "httpTimeout: [\n");
  // The result is empty for a failed reload just as for an unchanged file; only the printed line
  // tells them apart.
  EXPECT_FALSE(loader->Check(running).has_value());
  const std::string line = "Failed to reload configuration from [" + (dir / "agent.application.yml").string() + "], got error ";
  EXPECT_THAT(out, HasSubstr(line));
  out.clear();
  // The file has not been touched since, yet it is read and reported again: a file that failed to
  // parse does not count as loaded.
  EXPECT_FALSE(loader->Check(running).has_value());
  EXPECT_THAT(out, HasSubstr(line)) << "tried again at the next check";

  Rewrite("agent.application.yml", "httpTimeout: 45\n");
  auto next = loader->Check(running);
  ASSERT_TRUE(next.has_value());
  // A corrected file is taken without a new loader.
  EXPECT_EQ(next->HttpTimeout, 45);
}

TEST_F(LoaderFixture, FailingOverrideIsRetriedOnlyAfterAFileChange) {
  dir.Write("agent.application.yml", "httpTimeout: 90\n");
  auto loader = MakeLoader();
  Config running = MustLoad(*loader);

  // The variable changes after the first load, which shows that the environment is read again on a
  // reload.
  env["TOLVANE_HttpTimeout"] = "soon";
  // Overrides are looked at only when a file has changed, so the new variable needs this rewrite
  // to take effect.
  Rewrite("agent.application.yml", "httpTimeout: 80\n");
  EXPECT_FALSE(loader->Check(running).has_value());
  EXPECT_THAT(out, HasSubstr("TOLVANE_HttpTimeout"));
  out.clear();
  EXPECT_FALSE(loader->Check(running).has_value());
  // Unlike a file that does not parse, this one was read and counts as seen, so the same error is
  // not printed at each check.
  EXPECT_EQ(out, "");
}

TEST_F(LoaderFixture, ReloadKeepsCredentialValuesUnlessAFileGivesTheKey) {
  dir.Write("agent.application.yml", "serialNumber: SN\n");
  auto loader = MakeLoader();
  Config running = MustLoad(*loader);
  // Stands in for values that come from the credentials files after the load and are in no
  // configuration file.
  running.ThirdPartyAPI.AppKey = "from-license";
  running.ThirdPartyAPI.OpenId = "from-openid-file";

  // The key is present with an empty value, which is not the same as a missing key.
  Rewrite("agent.application.yml", "thirdPartyAPI:\n  openId: \"\"\n");
  auto next = loader->Check(running);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ThirdPartyAPI.AppKey, "from-license");
  // An explicit empty text clears the running value, while AppKey, which the file does not
  // mention, survives.
  EXPECT_EQ(next->ThirdPartyAPI.OpenId, "");
}

TEST_F(LoaderFixture, WithoutAnyFileEveryCheckReportsIt) {
  auto loader = MakeLoader();
  Config running = MustLoad(*loader);
  // Drops the report of the first load, so that only those of the two checks are counted.
  out.clear();
  EXPECT_FALSE(loader->Check(running).has_value());
  EXPECT_FALSE(loader->Check(running).has_value());
  const std::string line = "Failed to find configuration " + (dir / "agent.application.yml").string() + "\n";
  // One line for each check: the report is repeated for as long as no file exists.
  EXPECT_EQ(out, line + line);
}

TEST_F(LoaderFixture, ExampleFallbackIsSilentAfterTheFirstLoad) {
  dir.Write("agent.application.example.yml", "httpTimeout: 9\n");
  auto loader = MakeLoader();
  Config running = MustLoad(*loader);
  EXPECT_EQ(running.HttpTimeout, 9);
  // The first load announces the example file; that line is not under test here.
  out.clear();
  // The example is remembered like any other file, so an unchanged one gives no reload and no new
  // announcement.
  EXPECT_FALSE(loader->Check(running).has_value());
  EXPECT_EQ(out, "");
}

TEST_F(LoaderFixture, WatcherPublishesAWholeNewSnapshot) {
  dir.Write("agent.application.yml", "httpTimeout: 90\n");
  auto loader = std::shared_ptr<Loader>(MakeLoader());
  // The watcher compares with and replaces the process-wide configuration, so a known one has to
  // be in place before it starts.
  SetCfg(std::make_shared<const Config>(MustLoad(*loader)));
  // Holds on to the old snapshot, so the last check can show that a reload replaces the object and
  // does not edit it.
  auto before = Cfg();
  {
    // The block ends the watcher before the final checks and before the fixture, whose env and out
    // the loader still uses.
    Watcher watcher(loader, std::chrono::milliseconds(20));
    Rewrite("agent.application.yml", "httpTimeout: 15\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The reload happens in the background at 20 ms intervals, so the test polls and gives up
    // after 10 seconds rather than relying on one fixed sleep.
    while (Cfg()->HttpTimeout != 15 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(Cfg()->HttpTimeout, 15);
  EXPECT_EQ(GetHttpTimeout(), 15);
  EXPECT_EQ(before->HttpTimeout, 90) << "a snapshot already taken never changes";
}

}  // namespace
}  // namespace config
