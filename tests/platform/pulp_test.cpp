/*
 * Runs upload jobs against an HTTP server inside the test process and checks three sides of each
 * run: what the server received, what Execute returned and what was logged. The fixture writes the
 * server's address into the global configuration, which the job reads, so the configuration must
 * be set before Execute and is replaced after each test. Handler threads store requests under a
 * mutex, and the tests look at copies. Later tests cover images that must not be read, failed
 * exchanges, deletion of images and cancellation, some of them through the feedback pool or a
 * second thread.
 */
#include "platform/pulp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "platform/feedback.hpp"
#include "support/bounded_child.hpp"
#include "support/kmsg.hpp"
#include "support/platform.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;

// The defaulted comparison lets a test compare a whole request in one step, so a missing, extra or
// reordered part fails as surely as a wrong one.
struct Part {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
  bool operator==(const Part&) const = default;
};

struct Seen {
  std::string path;
  std::string contentType;
  std::string apiKey;
  std::vector<Part> parts;
};

// Records each upload part by part, in the order sent, and answers with `status` and `body`.
class UploadServer {
 public:
  UploadServer() {
    // The pattern takes every path, so a wrongly built URL still reaches the handler and shows up
    // in the recorded path instead of as a 404.
    server_.Routes().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
      Seen seen{req.path, req.get_header_value("Content-Type"), req.get_header_value("X-Test-Key"), {}};
      reader(
          [&](const httplib::MultipartFormData& file) {
            // Called once at the start of a part. The content starts empty because the second
            // callback may deliver it in several pieces, which are appended to the last part.
            seen.parts.push_back({file.name, file.filename, file.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            seen.parts.back().content.append(data, n);
            return true;
          });
      // Sleeps before taking the lock, so a slow answer does not block a test that calls Requests
      // meanwhile.
      std::this_thread::sleep_for(delay_);
      std::lock_guard lock(mu_);
      // Stored before the response goes out: once a job has its answer, its request is already in
      // the list.
      seen_.push_back(std::move(seen));
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Start();
  }
  // Joins the handlers before the members they write go.
  ~UploadServer() { server_.Stop(); }
  // Takes no lock, so call it before starting the request that should see the new values.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  support::HttpServer& Server() { return server_; }

 private:
  // Declared first and so destroyed last, after the members its handlers use. That is why the
  // destructor stops it by hand.
  support::HttpServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = R"({"code":0})";
  std::chrono::milliseconds delay_{0};
};

class PulpTest : public testing::Test {
 protected:
  void SetUp() override { Configure(upload_.Server().Url(""), 120); }
  // The configuration is global to the process; without this the next reader would find the
  // address of a server that is gone.
  void TearDown() override { config::SetCfg(std::make_shared<config::Config>()); }

  static void Configure(const std::string& server, std::int64_t timeout) {
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->ServerAddress = server;
    cfg->Alarm.UrlAddress = "/api/alarm/ai/upload";
    cfg->SerialNumber = "SN-0042";
    cfg->QuerySecret.Key = "x-test-key";
    cfg->QuerySecret.Value = "secret-value";
    cfg->HttpTimeout = timeout;
    config::SetCfg(cfg);
  }

  // The image paths stay unset, so a plain job carries values only. The data holds quotes and an
  // ampersand, which must arrive unescaped.
  platform::Pulp Job() const {
    platform::Pulp job;
    job.PulpId = 7;
    job.Type = 5;
    job.Data = R"({"score":0.9,"label":"fire & smoke"})";
    job.HappenTime = 1700000000123;
    return job;
  }

  // Members go in reverse order: the server stops first, then the directory goes, and the log
  // capture last.
  support::LogCapture log_;
  support::TempDir dir_;
  UploadServer upload_;
};

TEST_F(PulpTest, SendsValuePartsThenImagePartsWithTheApiKey) {
  platform::Pulp job = Job();
  // The explicit length of 12 keeps the bytes after the NUL. The literal is split because the f of
  // "full" would otherwise be read as a further hex digit of the escape. The line break and dashes
  // imitate the start of a part boundary, which must not end the part.
  job.FullImage = dir_.Write("full.jpg", std::string("\xff\xd8" "full\0\r\n--x", 12)).string();
  job.SmallImage = dir_.Write("small.jpg", "small").string();
  job.PlateImage = dir_.Write("plate.png", "plate").string();

  ASSERT_TRUE(job.Execute());

  auto seen = upload_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/alarm/ai/upload");
  EXPECT_EQ(seen[0].apiKey, "secret-value");
  EXPECT_TRUE(seen[0].contentType.starts_with("multipart/form-data; boundary=")) << seen[0].contentType;
  std::vector<Part> want = {
      {"serialNumber", "", "", "SN-0042"},
      {"type", "", "", "5"},
      {"happenTime", "", "", "1700000000123"},
      {"data", "", "", R"({"score":0.9,"label":"fire & smoke"})"},
      {"fullImage", "full.jpg", "application/octet-stream", std::string("\xff\xd8" "full\0\r\n--x", 12)},
      {"smallImage", "small.jpg", "application/octet-stream", "small"},
      {"plateImage", "plate.png", "application/octet-stream", "plate"},
  };
  EXPECT_EQ(seen[0].parts, want);
  EXPECT_EQ(log_.Count(R"(response body: {"code":0})"), 1u);
  // Alarm images stay where they are.
  EXPECT_TRUE(std::filesystem::exists(job.FullImage));
}

TEST_F(PulpTest, EmptyPathsSendOnlyTheFourValueParts) {
  ASSERT_TRUE(Job().Execute());
  auto seen = upload_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].parts.size(), 4u);
  EXPECT_EQ(seen[0].parts[3].name, "data");
}

TEST_F(PulpTest, FileNamesCannotBreakThePartHeader) {
  platform::Pulp job = Job();
  // The name on disk really holds a quote, a backslash and a line break. Quote and backslash gain
  // a backslash and the break becomes %0D%0A, so the header stays on one line.
  job.FullImage = dir_.Write("a\"b\\c\r\nX-Evil: 1.jpg", "x").string();
  ASSERT_TRUE(job.Execute());
  auto seen = upload_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].parts.size(), 5u);
  // The receiving parser keeps the escapes as sent.
  EXPECT_EQ(seen[0].parts[4].filename, "a\\\"b\\\\c%0D%0AX-Evil: 1.jpg");
  EXPECT_EQ(seen[0].parts[4].content, "x");
}

TEST_F(PulpTest, UrlIsTheTwoSettingsJoinedAsText) {
  // "/prefix" followed by "-alarm" must give "/prefix-alarm": no slash is put between the two
  // settings.
  Configure(upload_.Server().Url("/prefix"), 120);
  auto cfg = std::make_shared<config::Config>(*config::Cfg());
  cfg->Alarm.UrlAddress = "-alarm";
  config::SetCfg(cfg);
  ASSERT_TRUE(Job().Execute());
  auto seen = upload_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/prefix-alarm");
}

TEST_F(PulpTest, UnreadableImageStopsBeforeAnythingIsSent) {
  struct Case {
    const char* member;
    std::string line;
  };
  for (const Case& c : {Case{"full", "upload full image failed, err: open "},
                        Case{"small", "upload small image failed, err: open "},
                        Case{"plate", "upload plate image failed, err: open "}}) {
    SCOPED_TRACE(c.member);
    platform::Pulp job = Job();
    // The conditional below yields the member itself, so the assignment sets just one path.
    // Wrapping one side in std::string compares text rather than pointers.
    const std::string missing = (dir_ / "missing.jpg").string();
    (c.member == std::string("full") ? job.FullImage : c.member == std::string("small") ? job.SmallImage : job.PlateImage) = missing;
    auto result = job.Execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "open " + missing + ": No such file or directory");
    EXPECT_EQ(log_.Count(c.line + missing + ": No such file or directory"), 1u);
  }
  // Holds for all three cases together: the images are read before the request is made, so one bad
  // path means no request at all.
  EXPECT_TRUE(upload_.Requests().empty());
}

// The alarm row or the analysis names the images: anything but a regular file stops the upload
// at once without being read, and stays even when the job deletes its images.
TEST_F(PulpTest, OnlyRegularImagesAreReadOrDeleted) {
  if (support::RanInBoundedChild()) return;  // a regression reads the device without end
  const std::string fifo = (dir_ / "full.fifo").string();
  const std::string folder = (dir_ / "full.d").string();
  const std::string device = (dir_ / "zero").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Creating a device node needs the privilege for it; without that the test fails here.
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);  // /dev/zero
  std::filesystem::create_directory(folder);
  for (const std::string& path : {device, fifo, folder}) {
    SCOPED_TRACE(path);
    platform::Pulp job = Job();
    // Deletion is asked for, so the existence check below shows that such paths are spared on
    // purpose.
    job.RemoveFile = true;
    job.FullImage = path;
    auto result = job.Execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "open " + path + ": not a regular file");
    EXPECT_EQ(log_.Count("upload full image failed, err: open " + path + ": not a regular file"), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(upload_.Requests().empty());
}

// The pool has one upload worker: an alarm whose image is a pipe, or a regular file whose read
// would wait, must not hold the next one.
TEST_F(PulpTest, AnImageThatWouldWaitDoesNotHoldTheNextAlarm) {
  if (support::RanInBoundedChild()) return;  // a regression waits for good
  const std::string fifo = (dir_ / "full.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {{fifo, "open " + fifo + ": not a regular file"}};
  // Joins the cases only where such a file can be opened. The expected text is that of EAGAIN,
  // which a non-blocking read gives when no data is there.
  if (auto kmsg = support::OpenableKmsg()) cases.push_back({*kmsg, "read " + *kmsg + ": Resource temporarily unavailable"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The server lives through both cases, so each one counts from where the last ended.
    const std::size_t before = upload_.Requests().size();
    auto feedback = platform::NewFeedback(10ms);
    feedback->Start();
    auto waiting = std::make_shared<platform::Pulp>(Job());
    waiting->FullImage = c.path;
    auto next = std::make_shared<platform::Pulp>(Job());
    // Equal compares ids only, so the second job needs its own to count as a different one.
    next->PulpId = 8;
    next->FullImage = dir_.Write("next.jpg", "next").string();
    feedback->Push(waiting);
    feedback->Push(next);
    // Wait for the upload before closing, since closing does not wait for one that is running.
    EXPECT_TRUE(support::WaitUntil([&] { return upload_.Requests().size() > before; }, 5s));
    feedback->Close();
    ASSERT_EQ(upload_.Requests().size(), before + 1);
    EXPECT_EQ(upload_.Requests().back().parts.back().content, "next");
    EXPECT_EQ(log_.Count("upload full image failed, err: " + c.error), 1u);
  }
}

TEST_F(PulpTest, AnyAnswerCountsAsDoneAndItsBodyIsLogged) {
  // A 500 whose body is not JSON still makes Execute succeed.
  upload_.Answer(500, "internal trouble");
  ASSERT_TRUE(Job().Execute());
  EXPECT_EQ(upload_.Requests().size(), 1u);
  EXPECT_EQ(log_.Count("response body: internal trouble"), 1u);
}

TEST_F(PulpTest, TransportFailuresAreDoRequestFailures) {
  // A slow answer past httpTimeout.
  Configure(upload_.Server().Url(""), 1);
  upload_.Answer(200, "late", 1500ms);
  auto slow = Job().Execute();
  ASSERT_FALSE(slow);
  EXPECT_EQ(log_.Count("do request failed, err: " + slow.error().Text()), 1u);
  // Leaves out the first letter to accept both "Timed out" and "timed out".
  EXPECT_NE(slow.error().Text().find("imed out"), std::string::npos) << slow.error().Text();

  // A closed port.
  std::string url;
  {
    // Started only to obtain a port; leaving the block destroys the server, so connecting to that
    // port is refused.
    support::HttpServer gone;
    gone.Start();
    url = gone.Url("");
  }
  Configure(url, 120);
  auto refused = Job().Execute();
  ASSERT_FALSE(refused);
  EXPECT_EQ(log_.Count("do request failed, err: " + refused.error().Text()), 1u);
  // One line for each failure and no response body line for either.
  EXPECT_EQ(log_.Messages().size(), 2u);
}

// The upload address redirects to another port: neither the key nor the images go there, and
// the upload fails.
TEST_F(PulpTest, ARedirectToAnotherPortIsADoRequestFailure) {
  support::HttpServer front;
  // A 307 asks the client to repeat the same method and body, so following it would hand over the
  // whole upload.
  front.Routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(upload_.Server().Url(req.path), 307);
  });
  front.Start();
  Configure(front.Url(""), 120);
  platform::Pulp job = Job();
  job.FullImage = dir_.Write("full.jpg", "full").string();
  auto done = job.Execute();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "Post \"" + front.Url("/api/alarm/ai/upload") + "\": 307 Temporary Redirect");
  EXPECT_EQ(log_.Count("do request failed, err: " + done.error().Text()), 1u);
  EXPECT_TRUE(upload_.Requests().empty());
  // Stricter than an empty request list: not even a connection was opened.
  EXPECT_EQ(upload_.Server().Connections(), 0);
}

// No key value is built in: without one the header goes out empty.
TEST_F(PulpTest, WithoutAConfiguredKeyValueTheHeaderIsEmpty) {
  config::UpdateCfg([](config::Config& c) {
    c.QuerySecret.Value = config::Defaults().QuerySecret.Value;
    return true;
  });
  ASSERT_TRUE(Job().Execute());
  auto seen = upload_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].apiKey, "");
}

TEST_F(PulpTest, RemoveFileDeletesTheImagesAfterSuccessAndFailure) {
  struct Case {
    const char* name;
    bool reachable;
  };
  for (const Case& c : {Case{"success", true}, Case{"failure", false}}) {
    SCOPED_TRACE(c.name);
    // Nothing is expected to listen on port 1, so the failure case is refused at once.
    Configure(c.reachable ? upload_.Server().Url("") : std::string("http://127.0.0.1:1"), 120);
    platform::Pulp job = Job();
    job.RemoveFile = true;
    job.FullImage = dir_.Write("a.jpg", "a").string();
    job.SmallImage = dir_.Write("b.jpg", "b").string();
    EXPECT_EQ(job.Execute().has_value(), c.reachable);
    EXPECT_FALSE(std::filesystem::exists(job.FullImage));
    EXPECT_FALSE(std::filesystem::exists(job.SmallImage));
  }
  // A missing image ends the job before the others are read; those go all the same.
  platform::Pulp job = Job();
  job.RemoveFile = true;
  job.FullImage = (dir_ / "none.jpg").string();
  job.PlateImage = dir_.Write("c.jpg", "c").string();
  EXPECT_FALSE(job.Execute());
  EXPECT_FALSE(std::filesystem::exists(job.PlateImage));
}

// The pool does not wait for a running upload at shut-down: the agent's cancellation ends it at
// once, and the job reports it like any failed exchange; a job run after it sends nothing.
TEST_F(PulpTest, CancellationEndsTheUploadInFlightAndIsReported) {
  Configure(upload_.Server().Url(""), 20);  // a broken cancellation fails sooner
  // Must come before the job starts, so that its request is kept without an answer and is surely
  // in flight when the cancellation comes.
  upload_.Server().Hold();
  const tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());
  platform::Pulp job = Job();
  job.Ctx = ctx;
  job.RemoveFile = true;
  job.FullImage = dir_.Write("a.jpg", "a").string();
  tovra::Status result;
  std::thread run([&] { result = job.Execute(); });
  // Not an ASSERT: returning here would destroy a joinable thread, which ends the process. The
  // result is read only after the join.
  EXPECT_TRUE(upload_.Server().WaitForHeld(1));
  ctx->Cancel();
  run.join();
  const std::string canceled = "Post \"" + upload_.Server().Url("/api/alarm/ai/upload") + "\": context canceled";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), canceled);
  EXPECT_EQ(log_.Count("do request failed, err: " + canceled), 1u);
  EXPECT_FALSE(std::filesystem::exists(job.FullImage));  // an analysis image goes all the same

  platform::Pulp later = Job();
  later.Ctx = ctx;
  ASSERT_FALSE(later.Execute());
  // Still the one held request: the second job found its context already cancelled.
  EXPECT_EQ(upload_.Server().Requests(), 1);
}

TEST(PulpEqualTest, SameIdIsTheSameJob) {
  platform::Pulp a, b, c;
  a.PulpId = b.PulpId = 3;
  // A different type does not matter to Equal, which goes by the id.
  b.Type = 9;
  c.PulpId = 4;
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(c));
  EXPECT_TRUE(a.Stop());
}

}  // namespace
