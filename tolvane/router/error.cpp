/*
 * Builds HTTP errors whose text carries both code and message, and supplies the reason phrases
 * that stand in for an empty message.
 */
#include "router/error.hpp"

#include <map>

namespace router {

Error Error::HTTP(int code, std::string message) {
  Error e;
  e.code_ = code;
  // A code missing from the table leaves the message empty: 418 gives "code=418, message=".
  e.message_ = message.empty() ? StatusText(code) : std::move(message);
  e.error_ = tovra::Error("code=" + std::to_string(code) + ", message=" + e.message_);
  return e;
}

std::string StatusText(int code) {
  // Built once, on the first call; later calls only read it.
  static const std::map<int, std::string> texts = {
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::string() : it->second;
}

}  // namespace router
