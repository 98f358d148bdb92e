// Standard output and error shared by the main task and the response reader: every line is
// written whole and flushed at once.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace snapwick {

class Lines {
 public:
  Lines(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // `text` and a line feed.
  void Out(std::string_view text) { Write(out_, text); }
  void Err(std::string_view text) { Write(err_, text); }
  // `text` as it is (a block that brings its own line feeds).
  void ErrBlock(std::string_view text) {
    std::lock_guard lock(mu_);
    err_ << text << std::flush;
  }
  void OutBlock(std::string_view text) {
    std::lock_guard lock(mu_);
    out_ << text << std::flush;
  }

 private:
  // One write per line: the library's own threads write to standard error too.
  void Write(std::ostream& stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::lock_guard lock(mu_);
    stream << line << std::flush;
  }

  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace snapwick
