// The HTTP API as start-up sets it up, through a real client over 127.0.0.1.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_server.hpp"
#include "support/resource_cap.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// The path does double duty: it is requested, and the expected log lines are built from it, so
// route and log messages are checked against the same text.
constexpr const char* kInfo = "/web/dashboard/system/info";

// Json is the ordered variant, which keeps members in document order, so comparing this list with
// ElementsAre checks the order in which the server wrote the keys. With plain nlohmann::json the
// keys would come out sorted and the order would be lost.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(SystemInfoRoute, AnswersEveryReadablePartInItsForm) {
  apitest::UseConfig();
  // Declared before the server, so it is destroyed after it and is still there while the server
  // shuts down.
  support::LogCapture log;
  apitest::ApiServer api;
  auto res = api.Client()->Get(kInfo);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  Json info = Json::parse(res->body);

  // Keys in ascending order; no NPU or RGA on a machine without their debug files.
  std::vector<std::string> want{"cpu", "disks", "memory", "networks", "swap", "system", "topCpu", "topMemory"};
  EXPECT_THAT(Keys(info), ElementsAreArray(want));
  std::int64_t now = std::time(nullptr);

  const Json& system = info["system"];
  EXPECT_THAT(Keys(system), ElementsAre("HostName", "OS", "Kernel", "UpTime", "LastBootDate", "LoggedInUsers",
                                        "Time", "TimeZone"));
  // regex_match takes the whole string: "49h3m12s" and "12s" pass, while "2d1h" fails, so hours
  // have to run past 24 instead of turning into days.
  EXPECT_TRUE(std::regex_match(system["UpTime"].get<std::string>(), std::regex(R"((\d+h)?(\d+m)?\d+s)")));
  // Whole seconds with an explicit offset, either "Z" or a form like "+08:00"; a fraction of a
  // second would fail.
  EXPECT_TRUE(std::regex_match(system["LastBootDate"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // Unix time in seconds: the server's reading may differ by up to 60 from the one taken after the
  // answer. A value in milliseconds would be far outside that.
  EXPECT_NEAR(system["Time"].get<std::int64_t>(), now, 60);
  EXPECT_TRUE(system["LoggedInUsers"].is_array());
  EXPECT_FALSE(system["TimeZone"].get<std::string>().empty());

  const Json& cpu = info["cpu"];
  EXPECT_THAT(Keys(cpu), ElementsAre("LoadAvg", "CoreAvg", "Model", "NoOfCores", "Freq", "Cache", "Time"));
  EXPECT_TRUE(cpu["LoadAvg"].is_number_integer());
  EXPECT_GE(cpu["LoadAvg"].get<int>(), 0);
  EXPECT_LE(cpu["LoadAvg"].get<int>(), 100);
  // One load per core, and the next check ties that count to the processors now online, not to
  // those configured.
  EXPECT_EQ(cpu["CoreAvg"].size(), cpu["NoOfCores"].get<std::size_t>());
  EXPECT_EQ(cpu["NoOfCores"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_TRUE(cpu["Freq"].get<std::string>().ends_with(" MHz"));

  for (const char* part : {"memory", "swap"}) {
    const Json& m = info[part];
    EXPECT_EQ(m["Unit"], "MB") << part;
    EXPECT_TRUE(m["PercentageUsed"].is_number()) << part;
    // Equality has to pass: a machine without swap reports 0 used of 0. That is also why a total
    // above zero is asked of memory alone, further down.
    EXPECT_LE(m["Used"].get<std::uint64_t>(), m["Total"].get<std::uint64_t>()) << part;
  }
  EXPECT_THAT(Keys(info["memory"]),
              ElementsAre("PercentageUsed", "Available", "Free", "Used", "Total", "Time", "Unit"));
  EXPECT_GT(info["memory"]["Total"].get<std::uint64_t>(), 0u);

  // An empty list passes, since the body then never runs; the key itself was already required by
  // the comparison of the top-level keys.
  for (const Json& disk : info["disks"]) {
    EXPECT_THAT(Keys(disk), ElementsAre("FileSystem", "Type", "MountedOn", "Usage", "Inodes", "Time"));
    EXPECT_NE(disk["Type"], "tmpfs");
    EXPECT_NE(disk["Type"], "devtmpfs");
    EXPECT_EQ(disk["Usage"]["Unit"], "B");
    EXPECT_TRUE(std::regex_match(disk["Usage"]["Usage"].get<std::string>(), std::regex(R"(\d+%)")));
  }
  for (const Json& net : info["networks"]) {
    // Dotted IPv4 addresses only, and the next check rules out the loopback range.
    EXPECT_TRUE(std::regex_match(net["Ip"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    EXPECT_FALSE(net["Ip"].get<std::string>().starts_with("127."));
    EXPECT_THAT(Keys(net["Usage"]), ElementsAre("RxBytes", "TxBytes", "RxPackets", "TxPackets"));
  }
  // The busiest processes, highest first; this test program is one of them.
  for (auto [part, share] : {std::pair{"topCpu", "CPUUsage"}, std::pair{"topMemory", "MemUsage"}}) {
    const Json& top = info[part];
    // Stops the test here because top[0] is read below.
    ASSERT_FALSE(top.empty()) << part;
    EXPECT_LE(top.size(), 10u) << part;
    // Compares neighbours, so ten entries take nine comparisons and a single one takes none. Equal
    // shares pass, which matters when several processes sit at the same value.
    for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1][share], top[i][share]) << part;
    EXPECT_THAT(Keys(top[0]), ElementsAre("Pid", "ExecPath", "User", "CPUUsage", "MemUsage"));
  }

  // A superset is enough, since collecting the data may log more at this level. The log is read
  // right after the answer without waiting, so these lines have to be written before the client
  // has the whole answer.
  EXPECT_THAT(log.Messages(logger::Level::Debug),
              testing::IsSupersetOf({std::string(kInfo) + " Action Start", std::string(kInfo) + " Action End"}));
  EXPECT_THAT(log.Messages(logger::Level::Info), Contains(std::string("127.0.0.1  ") + kInfo + " GET 200"));
}

TEST(SystemInfoRoute, PrettyParameterIndentsByTwoSpaces) {
  apitest::UseConfig();
  apitest::ApiServer api;
  // A path without a route gives a short, fixed body that can be compared byte for byte, unlike
  // the system readings. It also shows that error bodies follow the parameter.
  auto res = api.Client()->Get("/nope?pretty=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\n  \"code\": 404,\n  \"message\": \"Not Found\"\n}\n");
}

TEST(Errors, AnswerWithTheJsonErrorBody) {
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string body;
    std::string log_line;  // the request line; empty: none
  };
  const Case cases[] = {
      {"GET", "/nope?a=1", 404, R"({"code":404,"message":"Not Found"})", "127.0.0.1  /nope?a=1 GET 404"},
      {"GET", "/", 404, R"({"code":404,"message":"Not Found"})", "127.0.0.1  / GET 404"},  // no static folder
      {"POST", kInfo, 405, R"({"code":405,"message":"Method Not Allowed"})",
       std::string("127.0.0.1  ") + kInfo + " POST 405"},
      {"DELETE", kInfo, 405, R"({"code":405,"message":"Method Not Allowed"})",
       std::string("127.0.0.1  ") + kInfo + " DELETE 405"},
  };
  apitest::UseConfig();
  apitest::ApiServer api;
  for (const Case& c : cases) {
    // A new capture for each case, while the server is shared: ElementsAre below can then demand
    // exactly one line without seeing those of earlier cases.
    support::LogCapture log;
    auto client = api.Client();
    // GET goes through the client's own call; the other methods are sent as a hand-built request,
    // so one table covers them all.
    auto res = std::string(c.method) == "GET" ? client->Get(c.path) : client->send([&] {
      httplib::Request req;
      req.method = c.method;
      req.path = c.path;
      return req;
    }());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // The table leaves out the newline that ends every one of these bodies, and it is added here.
    EXPECT_EQ(res->body, c.body + "\n") << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_THAT(log.Messages(logger::Level::Info), ElementsAre(c.log_line));
  }
}

TEST(Errors, BodyOverTheLimitIs413AndReachesNoLogger) {
  apitest::UseConfig();
  support::LogCapture log;
  apitest::ApiServer api;
  // The announced length alone refuses it: nothing of the 100 MB needs to be sent.
  std::string reply = apitest::RawRequest(
      api.Port(), std::string("POST ") + kInfo + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000001\r\nConnection: close\r\n\r\n");
  // Only the two ends of the reply are compared. The blank line in the second check pins the JSON
  // as the entire body, with nothing between it and the headers.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"code\":413,\"message\":\"Request Entity Too Large\"}\n")) << reply;
  EXPECT_TRUE(log.Messages(logger::Level::Info).empty());
  // The error's own message is the sole debug line: no "Action Start" comes before it, so the
  // request was refused ahead of the action log as well as the request log.
  EXPECT_THAT(log.Messages(logger::Level::Debug), ElementsAre("code=413, message=Request Entity Too Large"));
}

TEST(Errors, FailingHandlerIs500WithStackAndNoEndLines) {
  apitest::UseConfig();
  support::LogCapture log;
  apitest::ApiServer api([](router::Server& s) {
    // The handler throws instead of returning a status, so whatever answers the client has to come
    // from the code that catches it.
    s.GET("/boom", [](router::Context&) -> router::Status { throw std::out_of_range("index 7 out of range"); });
  });
  apitest::StdoutCapture out;
  auto res = api.Client()->Get("/boom");
  // Taken before the first check, so that no failure message of the test ends up in the captured
  // text.
  std::string printed = out.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  // The space after the message shows that more text follows it on the same line; that text varies
  // and is not compared.
  EXPECT_THAT(printed, HasSubstr("[PANIC RECOVER] index 7 out of range "));
  // The exception's text goes to the log and to stdout, while the client gets only the general
  // message above. The exception skips "Action End" and the request line.
  EXPECT_THAT(log.Messages(logger::Level::Debug), ElementsAre("/boom Action Start", "index 7 out of range"));
  EXPECT_TRUE(log.Messages(logger::Level::Info).empty());
}

TEST(Cors, PreflightIsAnsweredByTheMiddlewareItself) {
  apitest::UseConfig();
  support::LogCapture log;
  apitest::ApiServer api;
  httplib::Request req;
  req.method = "OPTIONS";
  req.path = kInfo;
  req.set_header("Origin", "http://dashboard.local");
  req.set_header("Access-Control-Request-Method", "GET");
  auto res = api.Client()->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "HEAD,OPTIONS,GET,POST,PUT,PATCH,DELETE");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "86400");
  EXPECT_TRUE(log.Messages().empty()) << "reaches neither logger";

  // A plain request from a page carries the origin header on its answer, whatever the status.
  auto plain = api.Client()->Get("/nope", {{"Origin", "http://dashboard.local"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->get_header_value("Access-Control-Allow-Origin"), "*");
  // The maximum age belongs to the preflight answer alone, so its absence shows that this request
  // took the ordinary path.
  EXPECT_FALSE(plain->has_header("Access-Control-Max-Age"));
}

TEST(RequestLog, FillsTheTemplateWithTheClientAddress) {
  struct Case {
    httplib::Headers headers;
    std::string format;  // empty: the default
    std::string want;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}}, "", "10.0.0.1  /nope?x=1 GET 404"},
      {{{"X-Forwarded-For", "[2001:db8::1],10.0.0.2"}}, "", "2001:db8::1  /nope?x=1 GET 404"},
      {{{"X-Forwarded-For", "10.0.0.9"}}, "", "10.0.0.9  /nope?x=1 GET 404"},
      {{{"X-Real-Ip", "[fe80::1]"}}, "", "fe80::1  /nope?x=1 GET 404"},
      {{}, "", "127.0.0.1  /nope?x=1 GET 404"},
      {{}, "${method}|${status}|${unknown}|${ uri }|%d ${uri}", "GET|404|||%d /nope?x=1"},
  };
  for (const Case& c : cases) {
    // The format is set before the server of this case is made, and each case gets its own server,
    // so no template carries over to the next.
    apitest::UseConfig([&](config::Config& cfg) {
      if (!c.format.empty()) cfg.Log.RequestLogFormat = c.format;
    });
    support::LogCapture log;
    apitest::ApiServer api;
    auto res = api.Client()->Get("/nope?x=1", c.headers);
    ASSERT_TRUE(res);
    EXPECT_THAT(log.Messages(logger::Level::Info), ElementsAre(c.want));
  }
}

TEST(RequestLog, ATemplateThatCannotBeFilledStillAnswers) {
  // The second tag is never closed, so filling the template fails after the answer has been
  // decided: the client still gets the full 404, and only the request line is lost.
  apitest::UseConfig([](config::Config& cfg) { cfg.Log.RequestLogFormat = "${uri} ${status"; });
  support::LogCapture log;
  apitest::ApiServer api;
  apitest::StdoutCapture out;
  auto res = api.Client()->Get("/nope");
  std::string printed = out.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"code\":404,\"message\":\"Not Found\"}\n");
  EXPECT_TRUE(log.Messages(logger::Level::Info).empty());
  // The printed message has its quotes escaped, so the text looked for contains real backslashes
  // around the missing brace.
  EXPECT_THAT(printed, HasSubstr("[PANIC RECOVER] cannot find end tag=\\\"}\\\""));
}

TEST(StaticFiles, ServesTheFolderAndKeepsPathsInsideIt) {
  support::TempDir dir;
  dir.Write("site/index.html", "<h1>robot</h1>");
  dir.Write("site/app.js", "run()");
  dir.Write("site/docs/index.html", "docs");
  dir.Write("site/docs/a b.txt", "spaced");
  // A sibling of the served folder: joining "../secret.txt" to the root without a check would
  // reach it, and its content would show up in the body.
  dir.Write("secret.txt", "outside");
  apitest::UseConfig();
  support::LogCapture log;
  apitest::ApiServer api([&](router::Server& s) { s.Static("/", (dir / "site").string()); });
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // "/docs" answers like "/docs/", with the index itself and no redirect. Escapes are decoded
  // before the lookup, so "%20" finds the file with a blank in its name and "%2e%2e" is treated as
  // "..". A refused path gets the same 404 as a missing file.
  const Case cases[] = {
      {"/", 200, "<h1>robot</h1>", "text/html; charset=utf-8"},
      {"/app.js", 200, "run()", "text/javascript; charset=utf-8"},
      {"/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/docs", 200, "docs", "text/html; charset=utf-8"},
      {"/docs/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"/../secret.txt", 404, R"({"code":404,"message":"Not Found"})" "\n", "application/json"},
      {"/docs/../../secret.txt", 404, R"({"code":404,"message":"Not Found"})" "\n", "application/json"},
      {"/%2e%2e/secret.txt", 404, R"({"code":404,"message":"Not Found"})" "\n", "application/json"},
      {"/missing.css", 404, R"({"code":404,"message":"Not Found"})" "\n", "application/json"},
  };
  for (const Case& c : cases) {
    auto res = api.Client()->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
  }
  // The API route still wins over the folder, and the folder's route is "/*".
  auto post = api.Client()->Post("/app.js", "x", "text/plain");
  ASSERT_TRUE(post);
  // The folder's route matches the path but not the method, hence 405 and not 404, although the
  // file exists.
  EXPECT_EQ(post->status, 405);
  EXPECT_THAT(log.Messages(logger::Level::Debug), Contains("/* Action Start"));
}

// The whole process, server tasks included, acts as an unprivileged user until destroyed, so
// that file permissions hold for it.
class AsNobody {
 public:
  // Only the effective user changes. The real user stays root, which is what allows the destructor
  // to switch back. A failure is reported without ending the test, as a constructor cannot use
  // ASSERT.
  AsNobody() { EXPECT_EQ(::seteuid(65534), 0) << "the tests run as root"; }
  ~AsNobody() { EXPECT_EQ(::seteuid(0), 0); }
  // A copy would switch back to root when it is destroyed, while the first object still counts on
  // being unprivileged.
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
};

// Only a file that is not there (or is no regular file) answers 404; one that is there and
// cannot be opened is a fault of the server, passing (503) or not (500), and is logged.
TEST(StaticFiles, AnswersNotFoundOnlyForWhatIsNotThere) {
  support::TempDir dir;
  dir.Write("site/index.html", "<h1>robot</h1>");
  dir.Write("site/empty/.keep", "");
  // A pipe without a writer: a plain blocking open for reading would hang on it, so the server
  // must not treat it as a file to serve.
  ASSERT_EQ(::mkfifo((dir / "site/pipe").c_str(), 0644), 0);
  const auto locked = dir.Write("site/locked.txt", "secret");
  const auto shut = dir.Write("site/shut/page.html", "page");
  dir.Write("site/listless/index.html", "listless");
  // Searched by anyone; the user keeps root's groups.
  using std::filesystem::perms;
  // seteuid leaves the group alone, and for a member of the owning group the kernel looks at the
  // group bits, not at those for others. Without group_exec the unprivileged cases would fail at
  // this directory and never reach the file they are about.
  std::filesystem::permissions(dir.Path(), perms::owner_all | perms::group_exec | perms::others_exec);
  std::filesystem::permissions(dir / "site", perms::owner_all | perms::group_exec | perms::others_exec);
  std::filesystem::permissions(locked, perms::none);
  // No search permission for others, so the server cannot even tell whether a name inside exists.
  // That has to be answered 500, not 404.
  std::filesystem::permissions(dir / "site/shut", perms::owner_all);
  // Searched but not read by others: its index.html is still served.
  std::filesystem::permissions(dir / "site/listless", perms::owner_all | perms::group_exec | perms::others_exec);
  apitest::UseConfig();
  support::LogCapture log;
  apitest::ApiServer api([&](router::Server& s) { s.Static("/", (dir / "site").string()); });
  // The condition that holds while the request of a case is served.
  enum class While { Always, Unprivileged, NoDescriptors };
  struct Case {
    std::string path;
    While when;
    int status;
    std::string logged;  // the error line, none when empty
  };
  // "/missing.css" stays 404 with no descriptor free, so a shortage does not turn an absent file
  // into a server fault. "/empty/" is a directory without an index. The last case shows that
  // ordinary files are still served to the unprivileged user, so the 500s above it come from the
  // permissions set here.
  const Case cases[] = {
      {"/", While::NoDescriptors, 503,
       "static files: open " + (dir / "site/index.html").string() + ": Too many open files"},
      {"/missing.css", While::NoDescriptors, 404, ""},
      {"/empty/", While::Always, 404, ""},
      {"/pipe", While::Always, 404, ""},
      {"/locked.txt", While::Unprivileged, 500, "static files: open " + locked.string() + ": Permission denied"},
      {"/shut/page.html", While::Unprivileged, 500,
       "static files: open " + (dir / "site/shut/page.html").string() + ": Permission denied"},
      {"/shut/", While::Unprivileged, 500,
       "static files: open " + (dir / "site/shut/index.html").string() + ": Permission denied"},
      {"/listless/", While::Unprivileged, 200, ""},
      {"/", While::Unprivileged, 200, ""},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's vptr check needs descriptors of its own.
    if (c.when == While::NoDescriptors) continue;
#endif
    SCOPED_TRACE(c.path);
    // The capture is shared by all cases, so the errors already logged are counted here and cut
    // off the front of the list below.
    const std::size_t before = log.Messages(logger::Level::Error).size();
    // Served once first, so that the connection is the server's before descriptors run out.
    apitest::RawConnection conn(api.Port());
    const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn.ReadAnswer().starts_with("HTTP/1.1 200 "));
    std::string reply;
    {
      // Optionals build each condition in place and only when the case asks for it. Leaving the
      // block undoes it, also when an ASSERT returns early, so the checks below run as root and
      // with descriptors available.
      std::optional<support::DescriptorCap> cap;
      std::optional<AsNobody> nobody;
      if (c.when == While::NoDescriptors) cap.emplace();
      if (c.when == While::Unprivileged) nobody.emplace();
      ASSERT_TRUE(conn.Send(request));
      // Read inside the block, so the condition still holds until the answer has arrived.
      reply = conn.ReadAnswer();
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    auto errors = log.Messages(logger::Level::Error);
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.logged.empty()) {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(errors, ElementsAre(c.logged));
    }
  }
}

// Which of two names holds the pipe now.
std::filesystem::path PipeOf(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The answer can be outdated at once while the names are being exchanged; it is dependable only
  // after the swapper has ended.
  return std::filesystem::is_fifo(a) ? a : b;
}

// A pipe swapped in for the file right as it is opened is refused like one that was always
// there; no connection waits on it for a writer.
TEST(StaticFiles, APipeSwappedInAtTheOpenIsNoFile) {
  support::TempDir dir;
  const auto page = dir.Write("site/page.txt", "page");
  // Outside the served folder but in the same temporary directory: it has no address of its own,
  // and both names share a file system, as a rename requires.
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  apitest::UseConfig();
  apitest::ApiServer api([&](router::Server& s) { s.Static("/", (dir / "site").string()); });
  // A writer's open lets go of a connection that waits in its open, so the server can shut down.
  auto waiting = [&] {
    // A non-blocking open of a pipe for writing fails when nobody has it open for reading. Success
    // therefore means that a connection is stuck on the pipe, and the open and close let it go on.
    int writer = ::open(PipeOf(page, pipe).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    return writer >= 0;
  };
  // A shared_ptr runs its deleter even for a null pointer, so this acts as a guard on every way
  // out of the test. The order of declaration matters: the swapper, declared later, is joined
  // first, so the names stand still; then this frees a stuck connection; only then does the server
  // shut down.
  std::shared_ptr<void> release(nullptr, [&](void*) { waiting(); });
  // The exchange is atomic, so both names exist at every moment and a 404 can only mean that the
  // pipe was met. The jthread stops and joins itself if an ASSERT leaves the test early.
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) ::renameat2(AT_FDCWD, page.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
  });
  auto client = api.Client();
  // Turns a connection that hangs on the pipe into a failed request after two seconds instead of a
  // test that never ends.
  client->set_read_timeout(std::chrono::seconds(2));
  int served = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto res = client->Get("/page.txt");
    ASSERT_TRUE(res) << "request " << i << " got no answer";
    ASSERT_THAT(res->status, ::testing::AnyOf(200, 404));
    if (res->status == 200) {
      EXPECT_EQ(res->body, "page");
      ++served;
    } else {
      ++refused;
    }
  }
  // Ended before the last check, which has to find the pipe under a name that no longer changes.
  swapper.request_stop();
  swapper.join();
  // Both outcomes must have occurred, or the exchange never fell among the requests and the test
  // would have shown nothing.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(waiting()) << "a connection waits on the pipe";
}

}  // namespace
