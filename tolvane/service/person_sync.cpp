/*
 * Carries out a person_sync_all message by deleting the persons the face service lists and adding
 * those of the message over HTTP. ProcessMessage turns the message back into JSON text and
 * handlePersonSyncAll decodes it; Ready then comes first, because the list, deletion and addition
 * requests carry the token a login stores. That token is shared with a background thread that logs
 * in again each period, so a lock guards it. Cancellation stops the send loops and the background
 * thread. Failures of single steps are collected and come back as one error.
 */
#include "service/person_sync.hpp"

#include <initializer_list>
#include <mutex>
#include <random>
#include <utility>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "tovra/base64.hpp"
#include "tovra/format.hpp"
#include "tovra/loops.hpp"

namespace service {
namespace {

// Fixed form values sent with each added person; the person's own source field is not sent.
constexpr const char* kSource = "convergence";
constexpr const char* kGroupName = "默认分组";

struct LoginRequest {
  std::string language;
  std::string name;
  std::string pass;
  static constexpr auto Fields() {
    using Self = LoginRequest;
    return std::tuple{TOVRA_FIELD(language, "language"), TOVRA_FIELD(name, "name"), TOVRA_FIELD(pass, "pass")};
  }
};

struct ListRequest {
  int page = 1;
  int pageSize = 1000;
  static constexpr auto Fields() {
    using Self = ListRequest;
    return std::tuple{TOVRA_FIELD(page, "page"), TOVRA_FIELD(pageSize, "pageSize")};
  }
};

// The request takes a list, but syncPersonDelete puts one id in it, so person 7 is sent as
// {"ids":[7]}. That way each deletion succeeds or fails by itself.
struct DeleteRequest {
  std::vector<std::int64_t> ids;
  static constexpr auto Fields() {
    using Self = DeleteRequest;
    return std::tuple{TOVRA_FIELD(ids, "ids")};
  }
};

// First of two decodings of the same reply text: code and msg settle whether the query succeeded
// before ListRows reads the persons.
struct ListReply {
  int code = 0;
  std::string msg;
  tovra::Value data;  // only looked at for null; the rows are read exactly from the text
  static constexpr auto Fields() {
    using Self = ListReply;
    return std::tuple{TOVRA_FIELD(code, "code"), TOVRA_FIELD(msg, "msg"), TOVRA_FIELD(data, "data")};
  }
};

// The list reply's rows, decoded from the reply text so that 64-bit ids stay exact.
struct ListRows {
  PersonListData data;
  static constexpr auto Fields() {
    using Self = ListRows;
    return std::tuple{TOVRA_FIELD(data, "data")};
  }
};

struct SyncMessage {
  std::string messageType;
  std::optional<std::vector<PersonData>> data;  // null or absent: no list at all
  static constexpr auto Fields() {
    using Self = SyncMessage;
    return std::tuple{TOVRA_FIELD(messageType, "messageType"), TOVRA_FIELD(data, "data")};
  }
};

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// This is a view, not a copy, so the string must outlive the span. Callers pass named strings that
// stay alive until the call using the span returns.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns an answer outside 200 to 299 into an error carrying the status text, or the bare number
// when there is no text: status 500 without text gives "500".
tovra::Status Check2xx(const tovra::HttpResponse& response) {
  if (response.status >= 200 && response.status < 300) return {};
  return tovra::Fail(response.statusText.empty() ? std::to_string(response.status) : response.statusText);
}

// Makes 60 random hex digits. The form body is not searched for the boundary, so its length and
// randomness are what keep it from turning up inside an image.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out(60, '0');
  for (char& c : out) c = kHex[random() % 16];
  return out;
}

// Only the prefix of a data URL is examined. Bare Base64 and other image types fall through to
// .jpg, and the result affects the file name alone, not the part's content type.
std::string ImageExtension(const std::string& image) {
  if (image.starts_with("data:image/png")) return ".png";
  if (image.starts_with("data:image/jpeg") || image.starts_with("data:image/jpg")) return ".jpg";
  if (image.starts_with("data:image/webp")) return ".webp";
  return ".jpg";
}

// Ends after one header line without the blank line that closes the headers, so the caller can add
// further headers. The caller must write that blank line before the content.
void AddPartHead(std::string& body, const std::string& boundary, const std::string& disposition) {
  body += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
}

constexpr const char* kWithoutData = "person_sync_all without data";

// "<left> of <total> <kind>" for the requests from `next` on that were not sent; empty when none.
std::string Left(std::size_t next, std::size_t total, const char* kind) {
  // The comparison also keeps the unsigned subtraction from wrapping. Next 3 of 5 deletions gives
  // "2 of 5 deletions"; next 5 of 5 gives an empty string, which Incomplete skips.
  return next < total ? tovra::Sprintf("%d of %d %s", total - next, total, kind) : std::string();
}

// "person sync incomplete: " and the failures joined; with `left` (a cancellation) one more part
// names what was not sent. None when there is nothing to report.
tovra::Status Incomplete(std::vector<std::string> failures, std::initializer_list<std::string> left = {}) {
  // Having any entry marks a cancellation. One failure "1 of 5 deletions failed" with "2 of 5
  // deletions" and "4 of 4 additions" left gives "person sync incomplete: 1 of 5 deletions failed;
  // cancelled, not sent: 2 of 5 deletions, 4 of 4 additions".
  if (left.size() > 0) {
    std::string unsent;
    for (const std::string& l : left) {
      if (!l.empty()) unsent += (unsent.empty() ? "" : ", ") + l;
    }
    failures.push_back("cancelled, not sent: " + unsent);
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return tovra::Fail("person sync incomplete: " + joined);
}

// Calls `send` on each item in order until `ctx` is cancelled: the number of calls made and the
// number of those that failed.
template <class T, class Send>
std::pair<std::size_t, std::size_t> SendEach(const tovra::ContextPtr& ctx, const std::vector<T>& items, Send send) {
  std::size_t sent = 0;
  std::size_t failed = 0;
  // A failed call does not stop the loop, so sent falls short of the item count only through
  // cancellation. With five items, the third failing and a cancellation during the fourth call
  // that still succeeds, the result is 4 sent and 1 failed.
  for (; sent < items.size() && !ctx->Done(); ++sent) failed += send(items[sent]) ? 0 : 1;
  return {sent, failed};
}

std::mutex g_service_mu;
// This reference keeps the service, its token and its refresh thread alive between messages, so a
// later sync finds the login still in place.
std::shared_ptr<PersonSyncService> personSyncService;

}  // namespace

PersonSyncService::PersonSyncService(const tovra::ContextPtr& parent, PersonSyncOptions options)
    : baseURL(config::Cfg()->PersonSync.BaseURL), options(options), ctx(tovra::Context::WithCancel(parent)) {}

PersonSyncService::~PersonSyncService() {
  // Cancelling must come before the join: the refresh thread may be waiting out a period of 3300
  // seconds by default, and the join would wait with it.
  ctx->Cancel();
  // There is no thread to join when Ready never got as far as starting one.
  if (refresher.joinable()) refresher.join();
}

tovra::Status PersonSyncService::Ready() {
  // Once set, the flag is not cleared again. Later calls skip the login and rely on the refresh
  // thread to renew the token.
  if (ready) return {};
  if (auto st = login(); !st) {
    logger::Log().Errorf("PersonSyncService login failed: %v", st.error());
    return st;
  }
  // Ready only once the refresh task runs: while no thread can be made for it, each
  // synchronisation logs in afresh and tries again.
  try {
    refresher = std::jthread([this] { tokenRefreshLoop(); });
  } catch (...) {
    tovra::LogLoopFailure("PersonSyncService token refresh task not started: %s");
    return {};
  }
  ready = true;
  return {};
}

// Runs on the syncing thread through Ready and on the refresh thread through tokenRefreshLoop. It
// calls tovra::Request directly instead of doRequest, which would send a token that does not exist
// before the first login. A nonzero code in the reply is a refusal and leaves the old token in
// place.
tovra::Status PersonSyncService::login() {
  const auto cfg = config::Cfg();
  auto body = tovra::Marshal(LoginRequest{"zh", cfg->PersonSync.Username, cfg->PersonSync.Password});
  if (!body) return tovra::Fail(body.error());
  const std::string url = baseURL + "/api/auth/login";
  logger::Log().Infof("PersonSyncService login request: %s", url);
  auto response = tovra::Request(ctx, url, "POST", Bytes(*body), options.RequestTimeout,
                                 [](tovra::Header& h) { h.Set("Content-Type", "application/json"); }, false);
  if (!response) return tovra::Fail(response.error());
  LoginResponse reply;
  if (auto st = tovra::Unmarshal(Text(response->body), reply); !st) return st;
  if (reply.code != 0) return tovra::Fail(tovra::Sprintf("login failed: %s", reply.message));
  {
    // The lock covers only the assignment, not the HTTP exchange, so getToken is not held up while
    // a login waits for its answer.
    std::unique_lock lock(tokenMu);
    token = reply.data.token;
  }
  logger::Log().Infof("PersonSyncService login success");
  return {};
}

void PersonSyncService::tokenRefreshLoop() {
  // A true result means the context was cancelled and ends the loop; false means a period has
  // passed. The first refresh therefore comes one full period after the login in Ready.
  while (!ctx->WaitFor(options.RefreshPeriod)) {
    // A refresh that throws (no descriptor or memory left) fails like any other: the next one
    // follows a period later.
    try {
      logger::Log().Infof("PersonSyncService refreshing token...");
      if (auto st = login(); !st) {
        logger::Log().Errorf("PersonSyncService token refresh failed: %v", st.error());
      } else {
        logger::Log().Infof("PersonSyncService token refresh success");
      }
    } catch (...) {
      tovra::LogLoopFailure("PersonSyncService token refresh failed: %v");
    }
  }
}

std::string PersonSyncService::getToken() const {
  // Readers share the lock, and the token is copied out under it, so a caller can go on using its
  // copy while a refresh replaces the member.
  std::shared_lock lock(tokenMu);
  return token;
}

// An error here means the exchange itself failed. An answer with a status such as 404 is still a
// success, so the caller must judge it: syncPersonDelete checks the status, queryPersons the code
// in the reply.
tovra::Result<tovra::HttpResponse> PersonSyncService::doRequest(const std::string& method, const std::string& path,
                                                                const std::optional<std::string>& body) {
  auto& log = logger::Log();
  const std::string authorization = getToken();
  log.Infof("PersonSyncService request: %s %s, body: %s", method, path, body.value_or(""));
  auto response = tovra::Request(ctx,
      baseURL + path, method,
      body ? std::optional<std::span<const std::uint8_t>>(Bytes(*body)) : std::nullopt, options.RequestTimeout,
      [&](tovra::Header& h) {
        h.Set("Content-Type", "application/json");
        h.Set("Authorization", authorization);
      },
      false);
  if (!response) {
    log.Errorf("PersonSyncService do request failed: %v", response.error());
    return response;
  }
  log.Infof("PersonSyncService response status: %d", response->status);
  log.Infof("PersonSyncService response: %s", Text(response->body));
  return response;
}

tovra::Result<std::vector<PersonData>> PersonSyncService::queryPersons() {
  auto& log = logger::Log();
  // The page number and size travel as a JSON body even though the method is GET, not as query
  // parameters in the path.
  auto body = tovra::Marshal(ListRequest{});
  if (!body) return tovra::Fail(body.error());
  auto response = doRequest("GET", "/civil/face/person/list", *body);
  if (!response) {
    log.Errorf("PersonSyncService queryPersons failed: %v", response.error());
    return tovra::Fail(response.error());
  }
  const std::string text = Text(response->body);
  ListReply reply;
  if (auto st = tovra::Unmarshal(text, reply); !st) {
    log.Errorf("PersonSyncService parse query response failed: %v", st.error());
    return tovra::Fail(st.error());
  }
  if (reply.code != 0) {
    log.Errorf("PersonSyncService queryPersons return error: %s", reply.msg);
    return tovra::Fail(reply.msg);
  }
  std::vector<PersonData> persons;
  // A null data with code 0 is a success with no persons. The row decoding is skipped then, and
  // the empty list is returned.
  if (!reply.data.is_null()) {
    ListRows rows;
    if (auto st = tovra::Unmarshal(text, rows); !st) {
      log.Errorf("PersonSyncService parse person data failed: %v", st.error());
      return tovra::Fail(st.error());
    }
    persons = std::move(rows.data.rows);
  }
  log.Infof("PersonSyncService queried %d persons", persons.size());
  return persons;
}

tovra::Status PersonSyncService::syncPersonDelete(const PersonData& person) {
  auto body = tovra::Marshal(DeleteRequest{{person.id}});
  if (!body) return tovra::Fail(body.error());
  auto response = doRequest("DELETE", "/civil/face/person", *body);
  if (!response) return tovra::Fail(response.error());
  return Check2xx(*response);
}

tovra::Status PersonSyncService::syncPersonCreate(const PersonData& person) {
  // The form's type field is filled from typeName, not from the person's type member, and imageUrl
  // supplies the image content itself. The person's id is not part of the form.
  return doMultipartRequest("POST", "/civil/face/person/add", person.name, person.typeName, kSource, kGroupName,
                            person.imageUrl);
}

tovra::Status PersonSyncService::doMultipartRequest(const std::string& method, const std::string& path,
                                                    const std::string& name, const std::string& type,
                                                    const std::string& source, const std::string& groupName,
                                                    const std::string& image) {
  auto& log = logger::Log();
  const std::string boundary = RandomBoundary();
  std::string body;
  // These four text parts are sent even when their value is empty, unlike the image part.
  for (const auto& [field, value] :
       {std::pair<const char*, const std::string&>{"name", name}, {"type", type}, {"source", source},
        {"group_name", groupName}}) {
    AddPartHead(body, boundary, tovra::Sprintf("form-data; name=\"%s\"", field));
    // The first line break forms the blank line that ends the part's headers; the last one
    // separates the value from the next boundary.
    body += "\r\n" + value + "\r\n";
  }
  if (!image.empty()) {
    // A data URL keeps its Base64 after the comma: in "data:image/png;base64,AAAA" the comma is at
    // index 21, so decoding starts at 22. Bare Base64 contains no comma and is decoded whole.
    const std::size_t comma = image.find(',');
    auto decoded = tovra::DecodeBase64(comma == std::string::npos ? std::string_view(image)
                                                                  : std::string_view(image).substr(comma + 1));
    // An undecodable image ends the call before anything is sent, so the person counts as a failed
    // addition instead of being added without a picture.
    if (!decoded) {
      log.Errorf("PersonSyncService decode base64 image failed: %v", decoded.error());
      return tovra::Fail(decoded.error());
    }
    AddPartHead(body, boundary, "form-data; name=\"image\"; filename=\"person" + ImageExtension(image) + "\"");
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body.append(decoded->begin(), decoded->end());
    body += "\r\n";
    log.Infof("PersonSyncService added image file, size: %d bytes", decoded->size());
  }
  // The two dashes after the boundary mark the end of the whole form; without them the receiver
  // would expect another part.
  body += "--" + boundary + "--\r\n";

  const std::string authorization = getToken();
  log.Infof("PersonSyncService multipart request: %s %s", method, path);
  auto response = tovra::Request(ctx,
      baseURL + path, method, Bytes(body), options.RequestTimeout,
      [&](tovra::Header& h) {
        // The header must name the same boundary that was written into the body, since the
        // receiver splits the parts by it.
        h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
        h.Set("Authorization", authorization);
      },
      false);
  if (!response) {
    log.Errorf("PersonSyncService do multipart request failed: %v", response.error());
    return tovra::Fail(response.error());
  }
  log.Infof("PersonSyncService multipart response status: %d", response->status);
  log.Infof("PersonSyncService multipart response: %s", Text(response->body));
  return Check2xx(*response);
}

std::shared_ptr<PersonSyncService> NewPersonSyncService(const tovra::ContextPtr& ctx) {
  // Held over both the test and the creation, so that simultaneous first calls end up with one
  // service. The context passed on later calls is ignored.
  std::lock_guard lock(g_service_mu);
  if (!personSyncService) personSyncService = std::make_shared<PersonSyncService>(ctx);
  return personSyncService;
}

tovra::Status PersonSyncMessageHandler::ProcessMessage(const std::string& topic, const tovra::Value& msg) {
  auto& log = logger::Log();
  log.Infof("PersonSyncMessageHandler received message: topic=%s", topic);
  auto data = tovra::Marshal(msg);
  if (!data) {
    log.Errorf("PersonSyncMessageHandler marshal failed: %v", data.error());
    return tovra::Fail(data.error());
  }
  if (topic == "person_sync_all") return handlePersonSyncAll(Bytes(*data));
  // An unknown topic is only warned about and reported as success.
  log.Warnf("PersonSyncMessageHandler unknown topic: %s", topic);
  return {};
}

tovra::Status PersonSyncMessageHandler::handlePersonSyncAll(std::span<const std::uint8_t> data) {
  auto& log = logger::Log();
  log.Infof("PersonSyncMessageHandler handling person_sync_all");
  // The bytes have no terminating zero, so the view is built from pointer and size. Trimming lets
  // a "null" surrounded by blanks be recognised below.
  const std::string text = tovra::TrimSpace(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  SyncMessage message;
  // Without a list, outer or inner, there is none to hold, and an empty one would wipe the face
  // service.
  tovra::Status decoded = text.empty() || text == "null" ? tovra::Fail(kWithoutData) : tovra::Unmarshal(text, message);
  // Only a missing or null list is refused. A message with "data":[] passes, and its sync deletes
  // the listed persons and adds none.
  if (decoded && !message.data) decoded = tovra::Fail(kWithoutData);
  if (!decoded) {
    log.Errorf("PersonSyncMessageHandler unmarshal sync message failed: %v", decoded.error());
    return decoded;
  }
  const std::vector<PersonData>& persons = *message.data;
  log.Infof("PersonSyncMessageHandler received %d persons from server", persons.size());

  // Once the agent is cancelled no further request goes out; what is left is named last.
  const std::shared_ptr<PersonSyncService> svc = service_ ? service_ : NewPersonSyncService(ctx_);
  // Gathers one entry per failed step in the order of the steps; Incomplete joins them with
  // semicolons.
  std::vector<std::string> failures;
  if (!ctx_->Done()) {
    if (auto st = svc->Ready(); !st) failures.push_back("login failed: " + st.error().Text());
  }
  // Tested again because the cancellation may have come during the login. With 3 persons in the
  // message, the result names "list, deletions, 3 of 3 additions" as not sent.
  if (ctx_->Done()) return Incomplete(failures, {"list", "deletions", Left(0, persons.size(), "additions")});

  std::vector<PersonData> existing;
  // A failed query leaves the existing list empty, so the deletions are skipped while the
  // additions still run.
  if (auto listed = svc->queryPersons(); !listed) {
    log.Errorf("PersonSyncMessageHandler query existing persons failed: %v", listed.error());
    failures.push_back("list failed: " + listed.error().Text());
  } else {
    existing = std::move(*listed);
  }

  if (!existing.empty()) {
    log.Infof("PersonSyncMessageHandler deleting %d existing persons", existing.size());
    const auto [sent, failed] = SendEach(ctx_, existing, [&](const PersonData& person) {
      // SendEach only counts failures, so the cause and the person's id are logged here.
      if (auto st = svc->syncPersonDelete(person); !st) {
        log.Errorf("PersonSyncMessageHandler delete person failed: id=%d, err=%v", person.id, st.error());
        return false;
      }
      return true;
    });
    if (failed > 0) failures.push_back(tovra::Sprintf("%d of %d deletions failed", failed, existing.size()));
    // Reached only by cancellation, so the additions are given up as well. A cancellation during
    // the last deletion does not stop here; the loop over the additions then sends nothing and
    // reports them all as left.
    if (sent < existing.size()) {
      return Incomplete(failures, {Left(sent, existing.size(), "deletions"), Left(0, persons.size(), "additions")});
    }
  }

  if (!persons.empty()) {
    log.Infof("PersonSyncMessageHandler syncing %d new persons to device", persons.size());
    const auto [sent, failed] = SendEach(ctx_, persons, [&](const PersonData& person) {
      if (auto st = svc->syncPersonCreate(person); !st) {
        log.Errorf("PersonSyncMessageHandler create person failed: id=%d, name=%s, err=%v", person.id, person.name,
                   st.error());
        return false;
      }
      log.Infof("PersonSyncMessageHandler synced person: id=%d, name=%s", person.id, person.name);
      return true;
    });
    if (failed > 0) failures.push_back(tovra::Sprintf("%d of %d additions failed", failed, persons.size()));
    // If 2 of 5 additions went out before the cancellation, the result names "3 of 5 additions" as
    // not sent.
    if (sent < persons.size()) return Incomplete(failures, {Left(sent, persons.size(), "additions")});
  }

  log.Infof("PersonSyncMessageHandler person_sync_all completed");
  // Without a list of unsent work, the result is a success exactly when no step recorded a
  // failure. The line logged above appears in both cases.
  return Incomplete(failures);
}

}  // namespace service
