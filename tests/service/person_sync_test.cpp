// Person synchronisation through the real dispatcher: the stand-in platform sends
// "person_sync_all", the handler drives the stand-in face service, the frame's acknowledgement
// tells the outcome.
#include "service/person_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../server/link_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/face_service.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/resource_cap.hpp"
#include "tovra/base64.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSuccess = R"({"code":0,"message":"success"})";
constexpr const char* kPassword = "pw-7f3k9q";
// An id that passed through a double would come out as 9007199254740992 and the wrong person would
// be deleted.
constexpr std::int64_t kBigId = 9007199254740993;  // 2^53 + 1: no double holds it

// The prefix is used as given; an empty one yields bare base64, which the image test relies on.
// The span only views the caller's bytes during the call.
std::string DataUrl(const std::string& prefix, const std::string& bytes) {
  return prefix + tovra::EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// "type" is fixed to "t" on purpose: the addition's form field "type" is expected to hold
// typeName, so the fixed value would show up if the wrong field were taken.
json Person(std::int64_t id, const std::string& name, const std::string& typeName, const std::string& imageUrl) {
  return {{"id", id}, {"name", name}, {"typeName", typeName}, {"imageUrl", imageUrl}, {"type", "t"}, {"status", 1}};
}

// The large id stands in the middle, so its deletion is checked between two ordinary ones.
std::vector<support::FacePerson> ThreeHeld() {
  return {{.id = 5, .name = "old-a"}, {.id = kBigId, .name = "old-b"}, {.id = 12, .name = "old-c"}};
}

// The first image ends in two bytes that are not printable, 11 bytes in all, and the second has
// 10. Those sizes appear in the expected log lines.
json TwoNew() {
  return json::array({Person(101, "张三", "员工", DataUrl("data:image/png;base64,", "PNG-bytes\x01\x02")),
                      Person(102, "Li Si", "访客", DataUrl("data:image/jpeg;base64,", "JPEG-bytes"))});
}

// One face service, its client and a running link with the handler registered.
struct Rig {
  // The order matters. Configure publishes a configuration built from the defaults, so the face
  // service's address and password are put in after it, and the handler is registered before
  // dispatch opens. The refresh period of 3300 s keeps refresh logins out of tests that do not ask
  // for them.
  explicit Rig(service::PersonSyncOptions options = {.RequestTimeout = 5s, .RefreshPeriod = 3300s})
      : face("Admin", kPassword), platform(server_test::PlatformFor()) {
    server_test::Configure(platform);
    config::UpdateCfg([&](config::Config& c) {
      c.PersonSync.BaseURL = face.BaseURL();
      c.PersonSync.Password = kPassword;
      return true;
    });
    service = std::make_shared<service::PersonSyncService>(ctx, options);
    handler = std::make_shared<service::PersonSyncMessageHandler>(ctx, service);
    // The link has its own root context, so cancelling ctx stops the service and the handler while
    // the acknowledgement can still be sent.
    link = server::NewServer(tovra::Context::Background(), server_test::FastLink());
    link->RegisterMessage("person_sync_all", handler);
    link->Run();
    link->StartDispatch();
    EXPECT_TRUE(platform.WaitForConnections(1));
  }
  ~Rig() { link->Stop(); }

  // Sends one frame with `data` and returns its acknowledgement; `meanwhile` runs once the frame
  // is sent.
  std::string Sync(const json& data, const std::function<void()>& meanwhile = [] {}) {
    // Frames are kept for the life of the platform, so the answer to this frame is the one at
    // index `before`. That lets a test call Sync repeatedly; a time-out gives an empty string.
    const std::size_t before = platform.Frames().size();
    EXPECT_TRUE(platform.SendText(json{{"messageType", "person_sync_all"}, {"data", data}}.dump()));
    meanwhile();
    auto frames = platform.WaitForFrames(before + 1, 20s);
    return frames.size() > before ? frames[before].data : "";
  }
  // The frame's data is itself a message with a type and data, so the persons sit two levels down.
  // Passing a bare list to Sync is one of the refused cases below.
  std::string SyncList(const json& persons) { return Sync({{"messageType", "person_sync_all"}, {"data", persons}}); }

  // The agent's context as the service and the handler see it; the link has one of its own.
  tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
  support::FaceService face;
  support::Platform platform;
  std::shared_ptr<service::PersonSyncService> service;
  std::shared_ptr<service::PersonSyncMessageHandler> handler;
  std::shared_ptr<server::Server> link;
};

// The JSON library writes the keys in sorted order, code before message, which matches the link's
// text exactly. An error with <, > or & would not match, because the link escapes those.
std::string Ack(const std::string& error) { return json{{"code", 1}, {"message", error}}.dump(); }

std::vector<std::string> Names(const std::vector<support::FacePerson>& persons) {
  std::vector<std::string> out;
  for (const auto& p : persons) out.push_back(p.name);
  return out;
}

// True when `want` appear in `lines` in this order (other lines may stand between).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // `at` moves past each match, so a line wanted twice must occur twice. For lines a, x, b,
  // wanting a, b succeeds and wanting b, a fails on a.
  std::size_t at = 0;
  for (const std::string& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

TEST(PersonSync, ReplacesTheHeldPersonsWithTheMessagesOnes) {
  support::LogCapture logs;
  Rig rig;
  rig.face.SetPersons(ThreeHeld());
  const std::string png = "PNG-bytes\x01\x02";

  EXPECT_EQ(rig.SyncList(TwoNew()), kSuccess);

  const auto logins = rig.face.Requests("POST", "/api/auth/login");
  // A single login serves the list, the deletions and the additions of one message.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, std::string(R"({"language":"zh","name":"Admin","pass":")") + kPassword + "\"}");
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/json");
  // There is no token yet at the login, so the header must be absent and not merely empty.
  EXPECT_EQ(logins[0].Header("Authorization"), std::nullopt);

  const auto lists = rig.face.Requests("GET", "/civil/face/person/list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].body, R"({"page":1,"pageSize":1000})");
  EXPECT_EQ(lists[0].Header("Authorization"), "face-token-1");
  EXPECT_EQ(lists[0].Header("Content-Type"), "application/json");

  const auto deletes = rig.face.Requests("DELETE", "/civil/face/person");
  // Persons are deleted one per request, in the order of the list, so one failing deletion leaves
  // the others unaffected.
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(deletes[0].body, R"({"ids":[5]})");
  EXPECT_EQ(deletes[1].body, R"({"ids":[9007199254740993]})");
  EXPECT_EQ(deletes[2].body, R"({"ids":[12]})");
  EXPECT_EQ(deletes[1].Header("Authorization"), "face-token-1");

  const auto adds = rig.face.Requests("POST", "/civil/face/person/add");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_THAT(adds[0].Header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(adds[0].Header("Authorization"), "face-token-1");
  const auto parts = support::FaceService::Parts(adds[0]);
  // Four text fields and the image, whose order is checked as well. The text fields must have no
  // file name, or a receiver would take them for files.
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "张三"}, {"type", "员工"}, {"source", "convergence"}, {"group_name", "默认分组"}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(parts[i].name, fields[i].first);
    EXPECT_EQ(parts[i].content, fields[i].second);
    EXPECT_EQ(parts[i].filename, std::nullopt);
  }
  EXPECT_EQ(parts[4].name, "image");
  EXPECT_EQ(parts[4].filename, "person.png");
  EXPECT_EQ(parts[4].contentType, "application/octet-stream");
  // The part holds the decoded bytes, not the base64 text from the message.
  EXPECT_EQ(parts[4].content, png);

  // The old persons are gone, and image/jpeg has become the file name ending .jpg.
  const auto held = rig.face.Persons();
  EXPECT_EQ(Names(held), (std::vector<std::string>{"张三", "Li Si"}));
  EXPECT_EQ(held[1].imageName, "person.jpg");
  EXPECT_EQ(held[1].image, "JPEG-bytes");

  const auto lines = logs.Messages();
  // The old persons are removed before the first new one is added. Other lines may come between
  // these, since the link logs into the same capture.
  EXPECT_TRUE(InOrder(lines, {
                                 "PersonSyncMessageHandler received message: topic=person_sync_all",
                                 "PersonSyncMessageHandler handling person_sync_all",
                                 "PersonSyncMessageHandler received 2 persons from server",
                                 "PersonSyncService login request: " + rig.face.BaseURL() + "/api/auth/login",
                                 "PersonSyncService login success",
                                 R"(PersonSyncService request: GET /civil/face/person/list, body: {"page":1,"pageSize":1000})",
                                 "PersonSyncService response status: 200",
                                 "PersonSyncService queried 3 persons",
                                 "PersonSyncMessageHandler deleting 3 existing persons",
                                 R"(PersonSyncService request: DELETE /civil/face/person, body: {"ids":[5]})",
                                 R"(PersonSyncService request: DELETE /civil/face/person, body: {"ids":[9007199254740993]})",
                                 R"(PersonSyncService request: DELETE /civil/face/person, body: {"ids":[12]})",
                                 "PersonSyncMessageHandler syncing 2 new persons to device",
                                 "PersonSyncService added image file, size: 11 bytes",
                                 "PersonSyncService multipart request: POST /civil/face/person/add",
                                 "PersonSyncService multipart response status: 200",
                                 "PersonSyncMessageHandler synced person: id=101, name=张三",
                                 "PersonSyncService added image file, size: 10 bytes",
                                 "PersonSyncMessageHandler synced person: id=102, name=Li Si",
                                 "PersonSyncMessageHandler person_sync_all completed",
                             }));
  // Neither the token nor the password may appear in a log line of any level.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("face-token"))) << line;
    EXPECT_THAT(line, Not(HasSubstr(kPassword))) << line;
  }
}

TEST(PersonSync, ImageTextsGiveFileNamesOrNoFilePart) {
  Rig rig;
  // The length is given explicitly because the text holds a zero byte, at which a plain literal
  // would end after "img".
  const std::string bytes("img\x00\xff\x10 data", 11);
  const std::string b64 = DataUrl("", bytes);
  struct Case {
    const char* name;
    std::string imageUrl;
    std::optional<std::string> file;  // none: no file part
  };
  // png and webp keep their ending; gif and bare base64 fall back to .jpg. In the wrapped case the
  // 16 base64 characters are split after 4 and after 8, and the line breaks must be ignored. An
  // empty text still adds the person, without a file part.
  const std::vector<Case> cases = {
      {"png", "data:image/png;base64," + b64, "person.png"},
      {"jpeg", "data:image/jpeg;base64," + b64, "person.jpg"},
      {"jpg", "data:image/jpg;base64," + b64, "person.jpg"},
      {"webp", "data:image/webp;base64," + b64, "person.webp"},
      {"gif", "data:image/gif;base64," + b64, "person.jpg"},
      {"bare", b64, "person.jpg"},
      {"wrapped", "data:image/png;base64," + b64.substr(0, 4) + "\r\n" + b64.substr(4, 4) + "\n" + b64.substr(8),
       "person.png"},
      {"empty", "", std::nullopt},
  };
  json persons = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) persons.push_back(Person(i, cases[i].name, "x", cases[i].imageUrl));
  // Comes last, after eight good persons, so the failure is reported as 1 of 9.
  persons.push_back(Person(99, "invalid", "x", "data:image/png;base64,@@not*base64"));

  EXPECT_EQ(rig.SyncList(persons), Ack("person sync incomplete: 1 of 9 additions failed"));

  const auto held = rig.face.Persons();
  ASSERT_EQ(held.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(held[i].name, cases[i].name);
    // An absent file name is compared too: for the empty image the face service must have seen
    // none.
    EXPECT_EQ(held[i].imageName, cases[i].file);
    EXPECT_EQ(held[i].image, cases[i].file ? bytes : "");
  }
  EXPECT_EQ(rig.face.Requests("POST", "/civil/face/person/add").size(), cases.size());  // the invalid one unsent
}

TEST(PersonSync, FaultsAreReportedAndTheOtherStepsStillRun) {
  struct Case {
    const char* name;
    std::function<void(support::FaceService&)> script;
    json data;  // the frame's data
    std::string ack;
    std::vector<std::string> held;  // names held afterwards
    bool sent = true;               // anything reached the face service
  };
  // The complete message: the frame's data with its own type and the list of persons.
  const json message = {{"messageType", "person_sync_all"}, {"data", TwoNew()}};
  // When the list cannot be read, nothing is deleted but the additions still run, so the old
  // persons stay beside the new ones. Failed deletions end the same way.
  const std::vector<std::string> old_and_new = {"old-a", "old-b", "old-c", "张三", "Li Si"};
  // An empty ack means that just the start of the answer is fixed. A missing or null inner list is
  // refused before anything is sent, while an empty list is valid and removes all three held
  // persons; mixing the two up would wipe the device on an incomplete message. The 500 is set for
  // the deletion path alone, so list and additions still work there.
  const std::vector<Case> cases = {
      {"list code 401", [](auto& f) { f.SetListReply(R"({"code":401,"msg":"token expired"})"); }, message,
       Ack("person sync incomplete: list failed: token expired"), old_and_new},
      {"list not JSON", [](auto& f) { f.SetListReply("busy"); }, message,
       Ack("person sync incomplete: list failed: invalid character 'b' looking for beginning of value"),
       old_and_new},
      {"list rows of the wrong kind", [](auto& f) { f.SetListReply(R"({"code":0,"data":{"rows":{}}})"); }, message,
       "", old_and_new},
      {"message data a list", [](auto&) {}, TwoNew(), "", {"old-a", "old-b", "old-c"}, false},
      {"message data null", [](auto&) {}, nullptr, Ack("person_sync_all without data"), {"old-a", "old-b", "old-c"},
       false},
      {"inner data null", [](auto&) {}, {{"messageType", "person_sync_all"}, {"data", nullptr}},
       Ack("person_sync_all without data"), {"old-a", "old-b", "old-c"}, false},
      {"inner data absent", [](auto&) {}, {{"messageType", "person_sync_all"}}, Ack("person_sync_all without data"),
       {"old-a", "old-b", "old-c"}, false},
      {"inner data empty: no persons", [](auto&) {}, {{"messageType", "person_sync_all"}, {"data", json::array()}},
       kSuccess, {}},
      {"delete 500", [](auto& f) { f.SetStatus("/civil/face/person", 500); }, message,
       Ack("person sync incomplete: 3 of 3 deletions failed"), old_and_new},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    // A new rig per case gives a new face service and a new login, so no scripted reply carries
    // over.
    Rig rig;
    rig.face.SetPersons(ThreeHeld());
    // Has to come before the frame, as the requests follow at once.
    c.script(rig.face);
    const std::string ack = rig.Sync(c.data);
    if (!c.sent) {
      // Refused frames all log the decoder's line with their error.
      EXPECT_THAT(logs.Messages(logger::Level::Error),
                  ::testing::Contains("PersonSyncMessageHandler unmarshal sync message failed: " +
                                      json::parse(ack).value("message", "")));
    }
    if (c.ack.empty()) {
      EXPECT_THAT(ack, StartsWith(R"({"code":1,"message":")")) << ack;
      if (c.sent) {
        EXPECT_THAT(ack, HasSubstr("list failed: json: cannot unmarshal")) << ack;
      }
    } else {
      EXPECT_EQ(ack, c.ack);
    }
    EXPECT_EQ(Names(rig.face.Persons()), c.held);
    // Refused messages must not even cause a login.
    EXPECT_EQ(rig.face.Requests().empty(), !c.sent);
  }
}

TEST(PersonSync, CancellationStopsBetweenRequestsAndNamesWhatWasLeft) {
  struct Case {
    const char* name;
    std::string method, path;  // the request held until the cancellation; none: cancelled before the frame
    std::string ack;           // here and below "{base}" stands for the face service's address
    std::string line;          // the held request's error line: it ended at the cancellation
    std::size_t deletes = 0;   // deletions and additions that reached the face service
    std::size_t adds = 0;
  };
  // Each text splits the work into failed and not sent. In the first deletion, id 5 is the failed
  // 1 of 3, which leaves 2 of 3 deletions and both additions unsent. In the first addition the
  // three deletions are done, one addition fails and 1 of 2 is left. A cancelled login stops the
  // list as well, so the deletions have no number there.
  const std::vector<Case> cases = {
      {"before the frame", "", "", "person sync incomplete: cancelled, not sent: list, deletions, 2 of 2 additions"},
      {"in the login", "POST", "/api/auth/login",
       "person sync incomplete: login failed: Post \"{base}/api/auth/login\": context canceled; "
       "cancelled, not sent: list, deletions, 2 of 2 additions",
       "PersonSyncService login failed: Post \"{base}/api/auth/login\": context canceled"},
      {"in the first deletion", "DELETE", "/civil/face/person",
       "person sync incomplete: 1 of 3 deletions failed; cancelled, not sent: 2 of 3 deletions, 2 of 2 additions",
       "PersonSyncMessageHandler delete person failed: id=5, err=Delete \"{base}/civil/face/person\": context canceled",
       1},
      {"in the first addition", "POST", "/civil/face/person/add",
       "person sync incomplete: 1 of 2 additions failed; cancelled, not sent: 1 of 2 additions",
       "PersonSyncMessageHandler create person failed: id=101, name=张三, err=Post \"{base}/civil/face/person/add\": "
       "context canceled",
       3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    Rig rig;
    // The address is known only once the rig runs. One replacement is enough, as each text holds
    // "{base}" at most once; 6 is its length.
    const auto with_base = [&](std::string text) {
      if (auto at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, rig.face.BaseURL());
      return text;
    };
    rig.face.SetPersons(ThreeHeld());
    // Stays 0 when the context is cancelled before the frame, so that case must show no request at
    // all.
    std::size_t at_cancel = 0;  // requests seen by then
    std::string ack;
    if (c.path.empty()) {
      rig.ctx->Cancel();
      ack = rig.SyncList(TwoNew());
    } else {
      // Far longer than the 5 s request time-out, so the request cannot finish by itself; the
      // expected error names the cancellation.
      rig.face.SetStall(c.path, 1h);  // until the stand-in ends
      ack = rig.Sync({{"messageType", "person_sync_all"}, {"data", TwoNew()}}, [&] {
        // The request must have arrived before the count is taken, and the count must be taken
        // before the cancellation. Otherwise a request sent after it could slip into at_cancel
        // unnoticed.
        ASSERT_TRUE(rig.face.WaitForRequests(c.method, c.path, 1));
        at_cancel = rig.face.Requests().size();
        rig.ctx->Cancel();
      });
    }
    EXPECT_EQ(ack, Ack(with_base(c.ack)));
    // With nothing under way there is no failed request, so no error is logged even though the
    // acknowledgement has code 1.
    if (c.line.empty()) {
      EXPECT_THAT(logs.Messages(logger::Level::Error), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(logs.Messages(logger::Level::Error), ::testing::Contains(with_base(c.line)));
    }
    // The total has not grown since the cancellation, which shows that the remaining steps were
    // skipped and not tried.
    EXPECT_EQ(rig.face.Requests().size(), at_cancel);
    EXPECT_EQ(rig.face.Requests("DELETE", "/civil/face/person").size(), c.deletes);
    EXPECT_EQ(rig.face.Requests("POST", "/civil/face/person/add").size(), c.adds);
  }
}

TEST(PersonSync, CancellationEndsTheRefreshLoginUnderWay) {
  support::LogCapture logs;
  Rig rig({.RequestTimeout = 5s, .RefreshPeriod = 100ms});
  // The first successful login starts the refresh task; an empty list is enough for that.
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  // Held from the next login on: the refresh task's.
  rig.face.SetStall("/api/auth/login", 1h);
  // The number of logins is read after the stall is set, so one more than that is a login that is
  // being held.
  ASSERT_TRUE(rig.face.WaitForRequests("POST", "/api/auth/login", rig.face.Requests("POST", "/api/auth/login").size() + 1));
  rig.ctx->Cancel();
  EXPECT_TRUE(logs.WaitFor("PersonSyncService token refresh failed: Post \"" + rig.face.BaseURL() +
                           "/api/auth/login\": context canceled"));
}

// A face address that redirects to another port: the login, the list and the additions (with
// their images) all fail there and nothing reaches the other port.
TEST(PersonSync, ARedirectToAnotherPortReachesNothingThere) {
  support::FaceService face("Admin", kPassword);
  support::HttpServer front;
  auto onward = [&](const httplib::Request& req, httplib::Response& res) {
    // A 307 keeps the method and the body, so a client that followed it would hand the password
    // and the images to the other port.
    res.set_redirect(face.BaseURL() + req.path, 307);
  };
  // Every path is redirected for the three methods the service uses.
  front.Routes().Get(".*", onward).Post(".*", onward).Delete(".*", onward);
  front.Start();
  config::UpdateCfg([&](config::Config& c) {
    c.PersonSync.BaseURL = front.Url("");
    c.PersonSync.Password = kPassword;
    return true;
  });
  support::LogCapture logs;
  const tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto service = std::make_shared<service::PersonSyncService>(ctx, service::PersonSyncOptions{.RequestTimeout = 5s});
  service::PersonSyncMessageHandler handler(ctx, service);
  // The handler is called directly, without platform or link, so its status is checked instead of
  // an acknowledgement.
  EXPECT_FALSE(handler.ProcessMessage("person_sync_all", json{{"messageType", "person_sync_all"}, {"data", TwoNew()}}));
  EXPECT_EQ(logs.Count("PersonSyncService login failed: Post \"" + front.Url("/api/auth/login") +
                       "\": 307 Temporary Redirect"),
            1u);
  // A failed list yields no ids, so no deletion is among the four.
  EXPECT_EQ(front.Requests(), 4);  // login, list and the two additions
  EXPECT_TRUE(face.Requests().empty());
  ctx->Cancel();
}

TEST(PersonSync, OtherMessageTypeIsOnlyLogged) {
  support::LogCapture logs;
  Rig rig;
  // Called directly because the rig's link passes only "person_sync_all" to this handler. An
  // unknown topic counts as success, with a warning.
  EXPECT_TRUE(rig.handler->ProcessMessage("person_sync_some", json::object()));
  EXPECT_EQ(logs.Messages(logger::Level::Warn),
            (std::vector<std::string>{"PersonSyncMessageHandler unknown topic: person_sync_some"}));
  EXPECT_TRUE(rig.face.Requests().empty());
}

TEST(PersonSync, AStalledAdditionFailsAfterTheTimeOut) {
  // The time-out of 300 ms is a tenth of the 3 s stall, so both additions give up long before an
  // answer.
  Rig rig({.RequestTimeout = 300ms});
  rig.face.SetPersons(ThreeHeld());
  rig.face.SetStall("/civil/face/person/add", 3s);
  EXPECT_EQ(rig.SyncList(TwoNew()), Ack("person sync incomplete: 2 of 2 additions failed"));
  // The deletions run first and are not undone when the additions then fail.
  EXPECT_EQ(rig.face.Requests("DELETE", "/civil/face/person").size(), 3u);
}

TEST(PersonSync, FaceDownAtFirstThenUpLogsInAtTheNextMessage) {
  support::LogCapture logs;
  Rig rig;
  rig.face.SetPersons(ThreeHeld());
  rig.face.SetDown(true);
  // Login, list and additions are each attempted although the one before failed, and the
  // acknowledgement names all three. Deletions are missing from it because no list was read.
  const std::string first = rig.SyncList(TwoNew());
  EXPECT_THAT(first, StartsWith(R"({"code":1,"message":"person sync incomplete: login failed: )"));
  EXPECT_THAT(first, HasSubstr("; list failed: "));
  EXPECT_THAT(first, HasSubstr("; 2 of 2 additions failed\"}"));
  // The login is the first step, so its error has to be the first error line.
  EXPECT_EQ(logs.Messages(logger::Level::Error).front().rfind("PersonSyncService login failed: ", 0), 0u);

  rig.face.SetDown(false);
  EXPECT_EQ(rig.SyncList(TwoNew()), kSuccess);
  // The failed login gave out no token, so the second message gets the first one.
  EXPECT_EQ(rig.face.Tokens().size(), 1u);
  EXPECT_EQ(rig.face.Requests("GET", "/civil/face/person/list").back().Header("Authorization"), "face-token-1");
  EXPECT_EQ(Names(rig.face.Persons()), (std::vector<std::string>{"张三", "Li Si"}));
}

TEST(PersonSync, RefusedLoginSendsAnEmptyAuthorization) {
  Rig rig;
  rig.face.SetAcceptLogin(false);
  // The list and the additions succeed without a token here, so the login is the only fault named.
  // The text appears twice because the step's label stands in front of the login's own error.
  EXPECT_EQ(rig.SyncList(TwoNew()),
            Ack("person sync incomplete: login failed: login failed: wrong name or password"));
  const auto lists = rig.face.Requests("GET", "/civil/face/person/list");
  ASSERT_EQ(lists.size(), 1u);
  // The header is sent with an empty value; a header left out would read as nullopt.
  EXPECT_EQ(lists[0].Header("Authorization"), "");
  EXPECT_EQ(rig.face.Requests("POST", "/civil/face/person/add")[0].Header("Authorization"), "");

  // No login has succeeded: the next message logs in first.
  rig.face.SetAcceptLogin(true);
  EXPECT_EQ(rig.SyncList(TwoNew()), kSuccess);
  // One refused login and one accepted: a failed login is not remembered as done.
  EXPECT_EQ(rig.face.Requests("POST", "/api/auth/login").size(), 2u);
  EXPECT_EQ(rig.face.Requests("GET", "/civil/face/person/list").back().Header("Authorization"), "face-token-1");
}

TEST(PersonSync, RefreshedTokenIsUsedAndAFailedRefreshKeepsTheOld) {
  support::LogCapture logs;
  Rig rig({.RequestTimeout = 5s, .RefreshPeriod = 100ms});
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  // Without this wait the second message might still use the token of the first login.
  ASSERT_TRUE(logs.WaitFor("PersonSyncService token refresh success"));
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  const auto after_refresh = rig.face.Requests("GET", "/civil/face/person/list").back().Header("Authorization");
  // Refreshes go on every 100 ms, so the exact token cannot be foretold; it must be a later one
  // that the face service gave out.
  EXPECT_NE(after_refresh, "face-token-1");
  EXPECT_THAT(rig.face.Tokens(), ::testing::Contains(after_refresh.value_or("")));

  rig.face.SetAcceptLogin(false);
  ASSERT_TRUE(
      logs.WaitFor("PersonSyncService token refresh failed: login failed: wrong name or password"));
  // Read after a refresh has failed: from here on no new token is given out, so the last one is
  // stable and must remain in use.
  const std::string last = rig.face.Tokens().back();
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  EXPECT_EQ(rig.face.Requests("GET", "/civil/face/person/list").back().Header("Authorization"), last);
  // Three attempts show that the task goes on after a failure.
  EXPECT_TRUE(logs.WaitFor("PersonSyncService refreshing token...", 3));
}

TEST(PersonSync, ARefreshThatThrowsIsFollowedByTheNext) {
  support::LogCapture logs;
  // The exception comes from the log call inside the refresh turn. It must end that turn, not the
  // task.
  logs.ThrowOn("PersonSyncService refreshing token...");
  Rig rig({.RequestTimeout = 5s, .RefreshPeriod = 100ms});
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  EXPECT_TRUE(logs.WaitFor("PersonSyncService token refresh success"));
  // The error is logged once because the injected exception is thrown once.
  EXPECT_EQ(logs.Count("PersonSyncService token refresh failed: injected: Too many open files"), 1u);
}

// While no thread can be made for the refresh task, each synchronisation still succeeds with a
// login of its own; the first one after threads are free again starts the task and is the last
// to log in.
TEST(PersonSyncWithoutThreads, LogsInAgainUntilTheRefreshTaskStarts) {
  // Where the number of threads cannot be limited, the test is skipped with the reason.
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = 30s})) return;
  support::LogCapture logs;
  Rig rig;
  auto logins = [&] { return rig.face.Requests("POST", "/api/auth/login").size(); };
  // The stand-in serves each connection on a thread of its own: the one made now is kept alive
  // and serves every request below.
  ASSERT_TRUE(rig.service->doRequest("GET", "/civil/face/person/list", std::nullopt));
  {
    support::ThreadCap cap;
    ASSERT_TRUE(cap.Held());
    EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
    EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  }
  // Both messages succeeded under the cap, each with its own login, because no refresh task was
  // there to keep the token fresh.
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(logs.Count("PersonSyncService token refresh task not started: Resource temporarily unavailable"), 2u);
  // Threads are available again since the cap's scope has ended. This message makes the third
  // login and starts the task; the one after it reuses the token.
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  EXPECT_EQ(rig.SyncList(json::array()), kSuccess);
  EXPECT_EQ(logins(), 3u);
  // The token of the third login, used by the fourth message. The rig's refresh period of 3300 s
  // rules out a refresh login in between.
  EXPECT_EQ(rig.face.Requests("GET", "/civil/face/person/list").back().Header("Authorization"), "face-token-3");
}

}  // namespace
