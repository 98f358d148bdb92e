// The system's error convention: a result and an error beside it.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovra {

// An error is its text plus, for errors made with %w, the error it wraps.
// An error with an empty text is still an error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Text() const { return text_; }
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or one it wraps has exactly `text`.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->text_ == text) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Inside a catch block: the text of the exception being handled.
inline std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tovra
