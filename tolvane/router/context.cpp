/*
 * Gives handlers one view of a library request and its response. Answers only fill in the response
 * and mark the context committed; the library sends it afterwards. The body is pulled from the
 * content reader at most once, under the caller's limit, and kept in memory.
 */
#include "router/context.hpp"

#include <charconv>

#include "router/server.hpp"
#include "tovra/format.hpp"

namespace router {
namespace {

std::string StripBrackets(std::string ip) {
  if (ip.starts_with('[')) ip.erase(0, 1);
  if (ip.ends_with(']')) ip.pop_back();
  return ip;
}

}  // namespace

Context::Context(Server& server, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader)
    : server_(server), req_(req), res_(res), reader_(reader), path_(req.path) {}

std::string Context::RealIP() const {
  if (std::string xff = req_.get_header_value("X-Forwarded-For"); !xff.empty()) {
    auto comma = xff.find(',');
    if (comma != std::string::npos && comma > 0) return StripBrackets(tovra::TrimSpace(xff.substr(0, comma)));
    return xff;
  }
  if (std::string real = req_.get_header_value("X-Real-Ip"); !real.empty()) return StripBrackets(real);
  return req_.remote_addr;
}

Status Context::Blob(int code, const std::string& content_type, std::string body) {
  res_.status = code;
  res_.set_content(std::move(body), content_type);
  committed_ = true;
  return {};
}

Status Context::NoContent(int code) {
  res_.status = code;
  committed_ = true;
  return {};
}

Status Context::Stream(int code, const std::string& content_type, std::size_t size,
                       httplib::ContentProvider provider) {
  res_.status = code;
  // The library calls the provider while it writes the response, after the handler has returned,
  // so whatever it captures must live until then.
  res_.set_content_provider(size, content_type, std::move(provider));
  committed_ = true;
  return {};
}

void Context::HandleError(const router::Error& err) { server_.HandleError(err, *this); }

std::optional<std::uint64_t> Context::ContentLength() const {
  if (!req_.has_header("Content-Length")) return std::nullopt;
  std::string text = req_.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first non-digit, so "12a" yields 12 with no error; the end check rejects
  // it. A malformed or overflowing length counts as none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool Context::HasBody() const {
  if (req_.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
  auto length = ContentLength();
  return length && *length > 0;
}

Status Context::ReadBody(std::uint64_t limit) {
  if (body_read_) return {};
  // Set before reading, because the stream can be consumed only once; later calls return at once.
  body_read_ = true;
  if (!HasBody() || reader_ == nullptr) {
    body_ = req_.body;
    return {};
  }
  bool too_large = false;
  int status_before = res_.status;
  bool ok = (*reader_)([&](const char* data, std::size_t n) {
    // Checked before appending, so body_ never exceeds the limit: with limit 10 and 8 bytes held,
    // 2 more pass and 3 stop the read.
    if (body_.size() + n > limit) {
      too_large = true;
      return false;
    }
    body_.append(data, n);
    return true;
  });
  res_.status = status_before;  // the library marks a stopped read as a bad request
  // Tested first, since stopping the reader also makes ok false and would turn the 413 into a 400.
  if (too_large) return Fail(Error::HTTP(413));
  if (!ok) return Fail(Error::HTTP(400));
  body_consumed_ = true;
  return {};
}

}  // namespace router
