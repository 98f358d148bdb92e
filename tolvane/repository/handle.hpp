// The open database behind a Repository: one client session, its prepared statements, and the
// lock that lets several threads share it. Only the repository's own sources include this.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <soci/soci.h>

#include "repository/connection.hpp"
#include "repository/table.hpp"
#include "tovra/error.hpp"

namespace repository {

using Rows = std::vector<std::vector<Value>>;

class Handle {
 public:
  // Connects and makes a first contact with the database.
  static tovra::Result<std::shared_ptr<Handle>> Open(Dialect dialect, const std::string& connect);

  Handle(Dialect dialect, const std::string& connect);
  ~Handle();

  Dialect GetDialect() const { return dialect_; }

  // Statements of the code's own with "?" for each value; prepared once and reused.
  // `text_columns` tells the kind of each fetched column (else a 64-bit integer); NULL reads as
  // zero or empty.
  tovra::Result<Rows> Query(std::string_view sql, const std::vector<Value>& values,
                            const std::vector<bool>& text_columns);
  // The number of rows changed.
  tovra::Result<std::int64_t> Exec(std::string_view sql, const std::vector<Value>& values);
  // A schema statement, run once and not kept.
  tovra::Status ExecSchema(const std::string& sql);

  tovra::Status Close();

 private:
  struct Prepared;
  template <class F>
  auto Run(F&& f) -> decltype(f());
  Prepared& Prepare(std::string_view sql, const std::vector<Value>& values, const std::vector<bool>& text_columns);

  const Dialect dialect_;
  std::mutex mu_;
  soci::session session_;
  bool closed_ = false;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> cache_;
};

}  // namespace repository
