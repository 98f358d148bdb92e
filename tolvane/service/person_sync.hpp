// Keeps the person list of the robot's local face service equal to the platform's: on
// "person_sync_all" every person the face service holds is deleted and every person of the
// message is added with its face image.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/http.hpp"
#include "tovra/json.hpp"

namespace service {

struct FacePos {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  static constexpr auto Fields() {
    using Self = FacePos;
    return std::tuple{TOVRA_FIELD(left, "left"), TOVRA_FIELD(right, "right"), TOVRA_FIELD(top, "top"),
                      TOVRA_FIELD(bottom, "bottom")};
  }
};

// One person, in the face service's list and in the platform's message.
struct PersonData {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::int64_t typeId = 0;
  std::string typeName;
  std::string reason;
  std::string imageUrl;  // a data URL ("data:image/png;base64,...") or bare Base64
  int status = 0;
  std::string source;
  int ai_state = 0;
  FacePos face_pos;
  static constexpr auto Fields() {
    using Self = PersonData;
    return std::tuple{TOVRA_FIELD(id, "id"),           TOVRA_FIELD(name, "name"),
                      TOVRA_FIELD(type, "type"),       TOVRA_FIELD(typeId, "typeId"),
                      TOVRA_FIELD(typeName, "typeName"), TOVRA_FIELD(reason, "reason"),
                      TOVRA_FIELD(imageUrl, "imageUrl"), TOVRA_FIELD(status, "status"),
                      TOVRA_FIELD(source, "source"),   TOVRA_FIELD(ai_state, "ai_state"),
                      TOVRA_FIELD(face_pos, "face_pos")};
  }
};

struct LoginData {
  std::string user;
  std::string token;
  std::int64_t userId = 0;
  static constexpr auto Fields() {
    using Self = LoginData;
    return std::tuple{TOVRA_FIELD(user, "user"), TOVRA_FIELD(token, "token"), TOVRA_FIELD(userId, "userId")};
  }
};

struct LoginResponse {
  int code = 0;  // 0 is success
  std::string message;
  bool success = false;
  LoginData data;
  static constexpr auto Fields() {
    using Self = LoginResponse;
    return std::tuple{TOVRA_FIELD(code, "code"), TOVRA_FIELD(message, "message"), TOVRA_FIELD(success, "success"),
                      TOVRA_FIELD(data, "data")};
  }
};

struct PersonListData {
  int total = 0;
  int success = 0;
  int fail = 0;
  std::vector<PersonData> rows;
  static constexpr auto Fields() {
    using Self = PersonListData;
    return std::tuple{TOVRA_FIELD(total, "total"), TOVRA_FIELD(success, "success"), TOVRA_FIELD(fail, "fail"),
                      TOVRA_FIELD(rows, "rows")};
  }
};

// Timings of the face service's client; the defaults are the agent's.
struct PersonSyncOptions {
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(30);  // a whole exchange
  std::chrono::nanoseconds RefreshPeriod = std::chrono::seconds(3300);  // login again
};

// The agent's client of the face service. `baseURL` of `personSync` is read when it is made;
// the login settings at each login. Every request and the refresh task end once `ctx` is
// cancelled.
class PersonSyncService {
 public:
  explicit PersonSyncService(const tovra::ContextPtr& ctx, PersonSyncOptions options = {});
  // Ends the refresh task, and a request it has in flight, and waits for it.
  ~PersonSyncService();
  PersonSyncService(const PersonSyncService&) = delete;
  PersonSyncService& operator=(const PersonSyncService&) = delete;

  // Logs in until a login has succeeded and its refresh task has started.
  tovra::Status Ready();

  tovra::Status login();
  std::string getToken() const;
  tovra::Result<std::vector<PersonData>> queryPersons();
  tovra::Status syncPersonDelete(const PersonData& person);
  tovra::Status syncPersonCreate(const PersonData& person);
  // A JSON request on baseURL + path carrying `body` (none: an empty body); the answer of
  // any status.
  tovra::Result<tovra::HttpResponse> doRequest(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& body);
  tovra::Status doMultipartRequest(const std::string& method, const std::string& path, const std::string& name,
                                   const std::string& type, const std::string& source, const std::string& groupName,
                                   const std::string& image);

 private:
  void tokenRefreshLoop();

  std::string token;
  mutable std::shared_mutex tokenMu;
  const std::string baseURL;
  const PersonSyncOptions options;
  // Sync runs on the dispatcher only, so `ready` needs no lock of its own.
  bool ready = false;
  // The given context's child, also cancelled by the destructor: ends the requests and the
  // refresh task.
  const tovra::ContextPtr ctx;
  std::jthread refresher;  // last: joined before the members above go
};

// The process-wide service, made with `ctx` at the first call; no login yet (Ready does it).
std::shared_ptr<PersonSyncService> NewPersonSyncService(const tovra::ContextPtr& ctx);

// The "person_sync_all" handler. Without a service of its own it uses the process-wide one.
class PersonSyncMessageHandler : public server::IMessage {
 public:
  explicit PersonSyncMessageHandler(tovra::ContextPtr ctx, std::shared_ptr<PersonSyncService> service = nullptr)
      : ctx_(std::move(ctx)), service_(std::move(service)) {}

  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;
  // Every step runs; a failed one makes the result "person sync incomplete: ...". Once `ctx`
  // is cancelled no further request is sent, and what was left is named in that result.
  tovra::Status handlePersonSyncAll(std::span<const std::uint8_t> data);

 private:
  const tovra::ContextPtr ctx_;
  std::shared_ptr<PersonSyncService> service_;
};

}  // namespace service
