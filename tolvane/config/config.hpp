// The agent's configuration: one record per section of "agent.application.yml", each with its
// field table (YAML key and default), and the process-wide snapshot `Cfg()`.
//
// The field tables drive the defaults, the YAML decoding, the environment overrides and the debug
// print of the loader (loader.hpp). Defaults apply to records and never to entries of lists.
//
// Readers take one snapshot and read what they need from it; a reload publishes a new snapshot
// as a whole, so a reader never sees a setting half replaced:
//
//   auto cfg = config::Cfg();
//   if (cfg->Camera.GBDevice) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tovra/context.hpp"
#include "tovra/json.hpp"

namespace config {

struct Web {
  std::string Host;
  std::string Port;
  static constexpr auto Fields() {
    using Self = Web;
    return std::tuple{TOVRA_FIELD(Host, "host").Default("0.0.0.0"), TOVRA_FIELD(Port, "port").Default("18401")};
  }
  bool operator==(const Web&) const = default;
};

// One database connection (the agent's own and the AI alarm database).
struct Database {
  std::string Dialect;
  std::string Host;
  std::string Port;
  std::string Dbname;
  std::string Username;
  std::string Password;
  std::string ClientName;
  bool ReadOnly = false;
  static constexpr auto Fields() {
    using Self = Database;
    return std::tuple{TOVRA_FIELD(Dialect, "dialect").Default("sqlite3"),
                      TOVRA_FIELD(Host, "host"),
                      TOVRA_FIELD(Port, "port"),
                      TOVRA_FIELD(Dbname, "dbname"),
                      TOVRA_FIELD(Username, "username"),
                      TOVRA_FIELD(Password, "password"),
                      TOVRA_FIELD(ClientName, "clientName"),
                      TOVRA_FIELD(ReadOnly, "readOnly").Default("false")};
  }
  bool operator==(const Database&) const = default;
};

struct AiAlaramItem {
  std::string Name;
  int CameraId = 0;
  int Type = 0;
  static constexpr auto Fields() {
    using Self = AiAlaramItem;
    return std::tuple{TOVRA_FIELD(Name, "name"), TOVRA_FIELD(CameraId, "cameraid"), TOVRA_FIELD(Type, "type")};
  }
  bool operator==(const AiAlaramItem&) const = default;
};

struct AiAlaramInfo {
  std::int64_t AgentId = 0;
  std::vector<AiAlaramItem> Alarams;
  std::int64_t SleepTime = 0;  // seconds
  static constexpr auto Fields() {
    using Self = AiAlaramInfo;
    return std::tuple{TOVRA_FIELD(AgentId, "agentId"), TOVRA_FIELD(Alarams, "alarams"),
                      TOVRA_FIELD(SleepTime, "sleepTime").Default("2")};
  }
  bool operator==(const AiAlaramInfo&) const = default;
};

struct Static {
  std::string Path;
  static constexpr auto Fields() {
    using Self = Static;
    return std::tuple{TOVRA_FIELD(Path, "path")};
  }
  bool operator==(const Static&) const = default;
};

struct Log {
  std::string RequestLogFormat;
  static constexpr auto Fields() {
    using Self = Log;
    return std::tuple{TOVRA_FIELD(RequestLogFormat, "request_log_format")
                          .Default("${remote_ip} ${account_name} ${uri} ${method} ${status}")};
  }
  bool operator==(const Log&) const = default;
};

struct Etcd {
  std::int64_t NewId = 0;
  bool Election = false;
  std::vector<std::string> ServerList;
  std::string Leader;
  std::string Alarm;
  std::string Storage;
  static constexpr auto Fields() {
    using Self = Etcd;
    return std::tuple{TOVRA_FIELD(NewId, "newId").Default("1"), TOVRA_FIELD(Election, "election"),
                      TOVRA_FIELD(ServerList, "serverList"),  TOVRA_FIELD(Leader, "leader"),
                      TOVRA_FIELD(Alarm, "alarm"),            TOVRA_FIELD(Storage, "storage")};
  }
  bool operator==(const Etcd&) const = default;
};

// One supervised program.
struct ApplicationInfo {
  std::string Name;
  std::string ExeName;
  std::string Command;
  std::vector<std::string> Params;
  std::string CancelFile;
  bool AutoRestart = false;
  static constexpr auto Fields() {
    using Self = ApplicationInfo;
    return std::tuple{TOVRA_FIELD(Name, "name"),
                      TOVRA_FIELD(ExeName, "exeName"),
                      TOVRA_FIELD(Command, "command"),
                      TOVRA_FIELD(Params, "params"),
                      TOVRA_FIELD(CancelFile, "cancelFile"),
                      TOVRA_FIELD(AutoRestart, "autoRestart").Default("true")};
  }
  bool operator==(const ApplicationInfo&) const = default;
};

struct Alarm {
  std::string UrlAddress;
  static constexpr auto Fields() {
    using Self = Alarm;
    return std::tuple{TOVRA_FIELD(UrlAddress, "urlAddress").Default("/api/alarm/ai/upload")};
  }
  bool operator==(const Alarm&) const = default;
};

// The API-key header of the platform requests: its name and value.
struct QuerySecret {
  std::string Key;
  std::string Value;
  static constexpr auto Fields() {
    using Self = QuerySecret;
    return std::tuple{TOVRA_FIELD(Key, "key").Default("api-key"),
                      TOVRA_FIELD(Value, "value")};
  }
  bool operator==(const QuerySecret&) const = default;
};

// The gateway links' WebSocket settings (the platform link keeps its own fixed times).
struct WSClient {
  std::int64_t ReconnectInterval = 0;  // seconds
  int MaxReconnectAttempts = 0;
  std::int64_t HandshakeTimeout = 0;  // seconds
  bool SkipTLSVerify = false;
  std::int64_t PingInterval = 0;  // seconds
  std::int64_t PingTimeout = 0;   // seconds
  static constexpr auto Fields() {
    using Self = WSClient;
    return std::tuple{TOVRA_FIELD(ReconnectInterval, "reconnectInterval").Default("5"),
                      TOVRA_FIELD(MaxReconnectAttempts, "maxReconnectAttempts").Default("0"),
                      TOVRA_FIELD(HandshakeTimeout, "handshakeTimeout").Default("10"),
                      TOVRA_FIELD(SkipTLSVerify, "skipTLSVerify").Default("false"),
                      TOVRA_FIELD(PingInterval, "pingInterval").Default("15"),
                      TOVRA_FIELD(PingTimeout, "pingTimeout").Default("10")};
  }
  bool operator==(const WSClient&) const = default;
};

struct DDS {
  std::uint32_t DomainId = 0;
  static constexpr auto Fields() {
    using Self = DDS;
    return std::tuple{TOVRA_FIELD(DomainId, "domainId").Default("100")};
  }
  bool operator==(const DDS&) const = default;
};

struct MapTask {
  std::string Path;
  int Interval = 0;
  static constexpr auto Fields() {
    using Self = MapTask;
    return std::tuple{TOVRA_FIELD(Path, "mapTaskPath").Default("/userdata/velmora/stridel/"),
                      TOVRA_FIELD(Interval, "mapTaskInterval").Default("60")};
  }
  bool operator==(const MapTask&) const = default;
};

// The outside IoT gateway; completed from the credentials file by LoadThirdPartyAPIConfig.
struct ThirdPartyAPI {
  std::string BaseDomain;
  std::string AppKey;
  std::string AppSecret;
  std::string ProductKey;
  std::string DeviceName;
  std::string DeviceSecret;
  bool EnableSignature = false;
  bool SkipSSLVerify = false;
  std::string DeviceBindURL;
  std::string TokenURL;
  std::string OpenId;
  std::string OpenIdFilePath;
  bool EnableBatchBind = false;
  static constexpr auto Fields() {
    using Self = ThirdPartyAPI;
    return std::tuple{TOVRA_FIELD(BaseDomain, "baseDomain"),
                      TOVRA_FIELD(AppKey, "appKey"),
                      TOVRA_FIELD(AppSecret, "appSecret"),
                      TOVRA_FIELD(ProductKey, "productKey"),
                      TOVRA_FIELD(DeviceName, "deviceName"),
                      TOVRA_FIELD(DeviceSecret, "deviceSecret"),
                      TOVRA_FIELD(EnableSignature, "enableSignature").Default("false"),
                      TOVRA_FIELD(SkipSSLVerify, "skipSSLVerify").Default("false"),
                      TOVRA_FIELD(DeviceBindURL, "deviceBindURL"),
                      TOVRA_FIELD(TokenURL, "tokenURL"),
                      TOVRA_FIELD(OpenId, "openId"),
                      TOVRA_FIELD(OpenIdFilePath, "openIdFilePath"),
                      TOVRA_FIELD(EnableBatchBind, "enableBatchBind").Default("true")};
  }
  bool operator==(const ThirdPartyAPI&) const = default;
};

struct RaysenseCamera {
  std::string IP;
  int Port = 0;
  std::string User;
  std::string Passwd;
  bool Enable = false;
  bool UseUDP = false;
  static constexpr auto Fields() {
    using Self = RaysenseCamera;
    return std::tuple{TOVRA_FIELD(IP, "rs1_ip").Default("192.168.1.99"),
                      TOVRA_FIELD(Port, "rs1_port").Default("6000"),
                      TOVRA_FIELD(User, "rs1_user").Default("admin"),
                      TOVRA_FIELD(Passwd, "rs1_passwd"),
                      TOVRA_FIELD(Enable, "enable").Default("true"),
                      TOVRA_FIELD(UseUDP, "use_udp").Default("false")};
  }
  bool operator==(const RaysenseCamera&) const = default;
};

struct UniPod {
  std::string UDPAddr;
  static constexpr auto Fields() {
    using Self = UniPod;
    return std::tuple{TOVRA_FIELD(UDPAddr, "unipodUDPAddr").Default("192.168.1.100:8000")};
  }
  bool operator==(const UniPod&) const = default;
};

// Which handlers take the pan-tilt-zoom commands.
struct Camera {
  bool VendorRoute = false;
  bool GBDevice = false;
  bool Raysense = false;
  bool UniPod = false;
  static constexpr auto Fields() {
    using Self = Camera;
    return std::tuple{TOVRA_FIELD(VendorRoute, "vendorRoute").Default("true"),
                      TOVRA_FIELD(GBDevice, "gbDevice").Default("true"),
                      TOVRA_FIELD(Raysense, "raysense").Default("false"),
                      TOVRA_FIELD(UniPod, "unipod").Default("false")};
  }
  bool operator==(const Camera&) const = default;
};

// One camera served through a robot request/reply service. The declared defaults of `enable` and
// `timeout` are never applied: profiles are list entries.
struct CameraProfile {
  std::string CameraID;
  std::string Vendor;
  bool Enable = false;
  std::string TopicName;
  std::int64_t Timeout = 0;  // seconds
  std::vector<std::string> Capabilities;
  static constexpr auto Fields() {
    using Self = CameraProfile;
    return std::tuple{TOVRA_FIELD(CameraID, "cameraId"),
                      TOVRA_FIELD(Vendor, "vendor"),
                      TOVRA_FIELD(Enable, "enable").Default("true"),
                      TOVRA_FIELD(TopicName, "topicName"),
                      TOVRA_FIELD(Timeout, "timeout").Default("30"),
                      TOVRA_FIELD(Capabilities, "capabilities")};
  }
  bool operator==(const CameraProfile&) const = default;
};

// The vision language model used by the image analysis.
struct DoubaoSeed {
  bool StartLLM = false;
  std::string Model;
  std::string ReasoningEffort;
  std::string APIKey;
  std::string Address;
  int MaxTokens = 0;
  int MaxTaskQueueSize = 0;
  int TaskQueueSize = 0;
  static constexpr auto Fields() {
    using Self = DoubaoSeed;
    return std::tuple{TOVRA_FIELD(StartLLM, "startLLM").Default("false"),
                      TOVRA_FIELD(Model, "model"),
                      TOVRA_FIELD(ReasoningEffort, "reasoningEffort"),
                      TOVRA_FIELD(APIKey, "apiKey"),
                      TOVRA_FIELD(Address, "address"),
                      TOVRA_FIELD(MaxTokens, "maxTokens").Default("2048"),
                      TOVRA_FIELD(MaxTaskQueueSize, "maxTaskQueueSize").Default("100"),
                      TOVRA_FIELD(TaskQueueSize, "taskQueueSize").Default("10")};
  }
  bool operator==(const DoubaoSeed&) const = default;
};

// The robot's local face service: its address and login.
struct PersonSync {
  std::string Username;
  std::string Password;
  std::string BaseURL;
  static constexpr auto Fields() {
    using Self = PersonSync;
    return std::tuple{TOVRA_FIELD(Username, "username").Default("Admin"),
                      TOVRA_FIELD(Password, "password"),
                      TOVRA_FIELD(BaseURL, "baseURL").Default("http://127.0.0.1")};
  }
  bool operator==(const PersonSync&) const = default;
};

// The whole configuration, in file order.
struct Config {
  config::Web Web;
  Database AiAlarmData;
  config::AiAlaramInfo AiAlaramInfo;
  Database AgentData;
  config::Static Static;
  config::Log Log;
  config::Etcd Etcd;
  std::int64_t HttpTimeout = 0;  // seconds
  std::vector<ApplicationInfo> Applications;
  ApplicationInfo AIApplication;
  std::string SerialNumber;
  std::string ServerAddress;
  config::Alarm Alarm;
  config::QuerySecret QuerySecret;
  std::string WebSocketServerAddress;  // holds one %s for the serial number
  std::string GBWebSocketServerAddress;
  std::string GATWebSocketServerAddress;
  bool GBWebSocketEnabled = false;
  bool GATWebSocketEnabled = false;
  config::WSClient WSClient;
  std::string ConfigFolder;
  std::string LicenseFile;
  config::DDS DDS;
  config::MapTask MapTask;
  config::ThirdPartyAPI ThirdPartyAPI;
  std::string AlarmConfigPath;
  std::string RaysenseCameraAddr;
  config::RaysenseCamera RaysenseCamera;
  config::UniPod UniPod;
  config::Camera Camera;
  std::vector<CameraProfile> CameraProfiles;
  config::DoubaoSeed DoubaoSeed;
  config::PersonSync PersonSync;

  static constexpr auto Fields() {
    using Self = Config;
    return std::tuple{
        TOVRA_FIELD(Web, "web"),
        TOVRA_FIELD(AiAlarmData, "aiAlaramData"),
        TOVRA_FIELD(AiAlaramInfo, "aiAlaramInfo"),
        TOVRA_FIELD(AgentData, "agentData"),
        TOVRA_FIELD(Static, "static"),
        TOVRA_FIELD(Log, "log"),
        TOVRA_FIELD(Etcd, "etcd"),
        TOVRA_FIELD(HttpTimeout, "httpTimeout").Default("120"),
        TOVRA_FIELD(Applications, "applications"),
        TOVRA_FIELD(AIApplication, "aiApplication"),
        TOVRA_FIELD(SerialNumber, "serialNumber"),
        TOVRA_FIELD(ServerAddress, "serverAddress"),
        TOVRA_FIELD(Alarm, "alarm"),
        TOVRA_FIELD(QuerySecret, "querySecret"),
        TOVRA_FIELD(WebSocketServerAddress, "webSocketServerAddress"),
        TOVRA_FIELD(GBWebSocketServerAddress, "gbWebSocketServerAddress").Default("ws://127.0.0.1:18403/api/ws/gb/command"),
        TOVRA_FIELD(GATWebSocketServerAddress, "gatWebSocketServerAddress").Default("ws://127.0.0.1:18405/api/ws/gat/command"),
        TOVRA_FIELD(GBWebSocketEnabled, "gbWebSocketEnabled").Default("true"),
        TOVRA_FIELD(GATWebSocketEnabled, "gatWebSocketEnabled").Default("true"),
        TOVRA_FIELD(WSClient, "wsClient"),
        TOVRA_FIELD(ConfigFolder, "configFolder").Default("/usr/local/velmora/configure"),
        TOVRA_FIELD(LicenseFile, "licenseFile").Default("license"),
        TOVRA_FIELD(DDS, "dds"),
        TOVRA_FIELD(MapTask, "mapTask"),
        TOVRA_FIELD(ThirdPartyAPI, "thirdPartyAPI"),
        TOVRA_FIELD(AlarmConfigPath, "alarmConfigPath").Default("/userdata/velmora/corvane"),
        TOVRA_FIELD(RaysenseCameraAddr, "raysenseCameraAddr").Default("http://127.0.0.1:15000"),
        TOVRA_FIELD(RaysenseCamera, "raysenseCamera"),
        TOVRA_FIELD(UniPod, "unipod"),
        TOVRA_FIELD(Camera, "camera"),
        TOVRA_FIELD(CameraProfiles, "cameraProfiles"),
        TOVRA_FIELD(DoubaoSeed, "doubaoSeed"),
        TOVRA_FIELD(PersonSync, "personSync"),
    };
  }
  bool operator==(const Config&) const = default;
};

// The current configuration. Before Load (and in programs that never load one) a zero Config;
// never null. Cheap: one atomic load.
std::shared_ptr<const Config> Cfg();

// Publishes `next` as the current configuration (tests of other modules).
void SetCfg(std::shared_ptr<const Config> next);

// Changes a copy of the current configuration and publishes it when `change` returns true.
// Changes are serialised, so two writers (the watcher and start-up) never lose each other's.
void UpdateCfg(const std::function<bool(Config&)>& change);

// A Config holding every declared default (lists empty).
Config Defaults();

// Loads the configuration files of `folder` (empty: the working directory) over the defaults,
// applies the environment overrides, publishes the result and starts the watcher that re-reads
// changed files every second (waiting for a thread for it until `ctx` is done). On failure prints
// "Failed to read agent.application.yml: <error>" on standard output and ends the process with
// status 2.
std::shared_ptr<const Config> Load(const std::string& folder,
                                   const tovra::ContextPtr& ctx = tovra::Context::Background());

// The keys of the secrets that `cfg` leaves empty ("querySecret.value", "raysenseCamera.rs1_passwd",
// "personSync.password"). None is built in: each comes from the configuration or goes out empty.
std::string EmptySecrets(const Config& cfg);

// `httpTimeout` in whole seconds, read at each call.
std::int64_t GetHttpTimeout();
// `serialNumber`.
std::string GetSerialNumber();

}  // namespace config

#include "config/license.hpp"
