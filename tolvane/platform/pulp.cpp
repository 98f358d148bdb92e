/*
 * Builds one alarm upload as a multipart form in memory and posts it. Execute first adds the text
 * values, then reads each named image whole and appends it, then closes the form and sends it with
 * the boundary repeated in the Content-Type header. An image that cannot be read ends the attempt
 * before anything is sent. Image removal hangs on a guard object, so it also follows the error
 * returns.
 */
#include "platform/pulp.hpp"

#include <chrono>
#include <filesystem>
#include <random>
#include <span>
#include <string_view>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "tovra/files.hpp"
#include "tovra/http.hpp"

namespace platform {
namespace {

// Turns 30 random bytes into 60 hex digits, high half first: 0x3f gives "3f". The length makes it
// practically impossible for the boundary to occur inside an image.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) {
    unsigned b = rd() & 0xFFu;
    out += kHex[b >> 4];
    out += kHex[b & 0xFu];
  }
  return out;
}

// A part name in quotes: a quote or backslash would end the value early, a line break would
// start a header of its own.
std::string QuotePart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the parts in one string. Each part begins through Open, and Close must come last, once,
// because it moves the body out.
class MultipartWriter {
 public:
  MultipartWriter() : boundary_(RandomBoundary()) {}

  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  void Field(std::string_view name, std::string_view value) {
    Open();
    body_ += "Content-Disposition: form-data; name=\"" + QuotePart(name) + "\"\r\n\r\n";
    body_ += value;
  }

  void File(std::string_view name, std::string_view file_name, std::string_view bytes) {
    Open();
    body_ += "Content-Disposition: form-data; name=\"" + QuotePart(name) + "\"; filename=\"" +
             QuotePart(file_name) + "\"\r\n";
    body_ += "Content-Type: application/octet-stream\r\n\r\n";
    body_ += bytes;
  }

  std::string Close() {
    if (!body_.empty()) body_ += "\r\n";
    body_ += "--" + boundary_ + "--\r\n";
    return std::move(body_);
  }

 private:
  // The line break before a boundary belongs to the delimiter, not to the value before it, so
  // image bytes arrive unchanged. The first part has nothing before it and gets none.
  void Open() {
    if (!body_.empty()) body_ += "\r\n";
    body_ += "--" + boundary_ + "\r\n";
  }

  std::string boundary_;
  std::string body_;
};

// Deletes the job's images on every way out of Execute when the job asks for it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(const Pulp& job) : job_(job) {}
  ~RemoveOnExit() {
    if (!job_.RemoveFile) return;
    for (const std::string* p : {&job_.FullImage, &job_.SmallImage, &job_.PlateImage}) {
      // Failures are ignored; anything but a regular file is left alone.
      if (!p->empty()) (void)tovra::RemoveRegularFile(*p);
    }
  }

 private:
  const Pulp& job_;
};

}  // namespace

tovra::Status Pulp::Execute() {
  // Declared first, so it is destroyed last, when the images have been read and the request has
  // ended.
  RemoveOnExit cleanup(*this);
  auto& log = logger::Log();
  auto cfg = config::Cfg();
  const std::string url = cfg->ServerAddress + cfg->Alarm.UrlAddress;

  MultipartWriter writer;
  writer.Field("serialNumber", cfg->SerialNumber);
  writer.Field("type", std::to_string(Type));
  writer.Field("happenTime", std::to_string(HappenTime));
  writer.Field("data", Data);

  struct FilePart {
    const char* name;
    const std::string& path;
    const char* failure;
  };
  for (const FilePart& part : {FilePart{"fullImage", FullImage, "upload full image failed, err: %v"},
                               FilePart{"smallImage", SmallImage, "upload small image failed, err: %v"},
                               FilePart{"plateImage", PlateImage, "upload plate image failed, err: %v"}}) {
    // An empty path just leaves the part out; a path that is set but unreadable fails the whole
    // upload.
    if (part.path.empty()) continue;
    // Only a regular file: a device or a pipe would fill memory or hold the one upload worker.
    auto bytes = tovra::ReadRegularFile(part.path);
    if (!bytes) {
      log.Infof(part.failure, bytes.error());
      return tovra::Fail(bytes.error());
    }
    // Only the last path component is sent: "/data/a.jpg" goes out as "a.jpg".
    writer.File(part.name, std::filesystem::path(part.path).filename().string(),
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  const std::string content_type = writer.ContentType();
  const std::string body = writer.Close();

  const std::string key = cfg->QuerySecret.Key;
  const std::string value = cfg->QuerySecret.Value;
  // Captures by reference, which holds because the key, value and content type are locals that
  // outlive the request call below.
  auto hook = [&](tovra::Header& h) {
    h.Set("Content-Type", content_type);
    h.Set(key, value);
  };
  const std::chrono::nanoseconds timeout = std::chrono::seconds(cfg->HttpTimeout);
  auto response = tovra::Request(Ctx, url, "POST",
                                 std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                 timeout, hook, false);
  if (!response) {
    log.Infof("do request failed, err: %v", response.error());
    return tovra::Fail(response.error());
  }
  log.Infof("response body: %s", std::string(response->body.begin(), response->body.end()));
  return {};
}

// Compares the id alone: uploads with the same PulpId are equal even if their images or data
// differ, and a job of another class is never equal.
bool Pulp::Equal(const tovra::Job& other) const {
  const auto* p = dynamic_cast<const Pulp*>(&other);
  return p != nullptr && p->PulpId == PulpId;
}

}  // namespace platform
