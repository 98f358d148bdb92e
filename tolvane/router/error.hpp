// The error a handler or middleware returns: an HTTP error of the server (a status and its
// message) or any other error, which answers 500.
#pragma once

#include <expected>
#include <string>

#include "tovra/error.hpp"

namespace router {

class Error {
 public:
  // An HTTP error; an empty message takes the status text ("Not Found").
  static Error HTTP(int code, std::string message = "");
  // Any other error.
  Error(tovra::Error e) : error_(std::move(e)) {}  // NOLINT: handlers return tovra errors as they are

  bool IsHTTP() const { return code_ != 0; }
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // "code=404, message=Not Found" for HTTP errors, else the error's own text.
  const std::string& Text() const { return error_.Text(); }

 private:
  Error() = default;
  tovra::Error error_;
  int code_ = 0;
  std::string message_;
};

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The reason phrase of a status ("Method Not Allowed"); empty when unknown.
std::string StatusText(int code);

}  // namespace router
