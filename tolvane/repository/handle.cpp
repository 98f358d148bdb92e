#include "repository/handle.hpp"

#include "tovra/format.hpp"

// The backends' factories, as their own headers declare them; those headers would also need the
// database clients' headers.
namespace soci {
extern "C" {
backend_factory const* factory_sqlite3();
backend_factory const* factory_postgresql();
backend_factory const* factory_mysql();
}
}  // namespace soci

namespace repository {
namespace {

const soci::backend_factory& Backend(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return *soci::factory_postgresql();
    case Dialect::Mysql:
      return *soci::factory_mysql();
    case Dialect::Sqlite:
      break;
  }
  return *soci::factory_sqlite3();
}

// "?" becomes ":p1", ":p2", ... outside quoted texts and names, the form the clients bind.
tovra::Result<std::string> Placeholders(std::string_view sql, std::size_t values) {
  std::string out;
  std::size_t n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (n != values) {
    return tovra::Fail(tovra::Sprintf("statement has %d placeholders for %d values", n, values));
  }
  return out;
}

tovra::Error Failure(const std::exception& e) { return tovra::Error(tovra::TrimSpace(e.what())); }

}  // namespace

// One prepared statement with the buffers it is bound to; they never move once bound.
struct Handle::Prepared {
  struct Slot {
    long long i = 0;
    std::string s;
    soci::indicator ind = soci::i_ok;
  };

  Prepared(soci::session& session, const std::string& sql, const std::vector<Value>& values,
           const std::vector<bool>& text_columns)
      : st(session), in(values.size()), out(text_columns.size()), out_text(text_columns) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::holds_alternative<std::string>(values[i])) {
        st.exchange(soci::use(in[i].s));
      } else {
        st.exchange(soci::use(in[i].i));
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out_text[i]) {
        st.exchange(soci::into(out[i].s, out[i].ind));
      } else {
        st.exchange(soci::into(out[i].i, out[i].ind));
      }
    }
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
  }

  void Bind(const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (const auto* s = std::get_if<std::string>(&values[i])) {
        in[i].s = *s;
      } else {
        in[i].i = std::get<std::int64_t>(values[i]);
      }
    }
  }

  std::vector<Value> Row() const {
    std::vector<Value> row;
    row.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      bool null = out[i].ind == soci::i_null;
      if (out_text[i]) {
        row.emplace_back(null ? std::string() : out[i].s);
      } else {
        row.emplace_back(null ? std::int64_t{0} : static_cast<std::int64_t>(out[i].i));
      }
    }
    return row;
  }

  soci::statement st;
  std::vector<Slot> in;
  std::vector<Slot> out;
  std::vector<bool> out_text;
};

Handle::Handle(Dialect dialect, const std::string& connect) : dialect_(dialect) {
  session_.open(Backend(dialect), connect);
}

Handle::~Handle() {
  // Statements go before the session they were prepared on.
  cache_.clear();
}

tovra::Result<std::shared_ptr<Handle>> Handle::Open(Dialect dialect, const std::string& connect) {
  try {
    auto h = std::make_shared<Handle>(dialect, connect);
    // The schema read also catches a file that is no database.
    const char* contact = dialect == Dialect::Sqlite ? "SELECT count(*) FROM sqlite_master" : "SELECT 1";
    auto first = h->Query(contact, {}, {false});
    if (!first) return std::unexpected(first.error());
    return h;
  } catch (const std::exception& e) {
    return std::unexpected(Failure(e));
  }
}

Handle::Prepared& Handle::Prepare(std::string_view sql, const std::vector<Value>& values,
                                  const std::vector<bool>& text_columns) {
  std::string key(sql);
  key += '\0';
  for (const auto& v : values) key += std::holds_alternative<std::string>(v) ? 's' : 'i';
  key += '\0';
  for (bool t : text_columns) key += t ? 's' : 'i';
  auto it = cache_.find(key);
  if (it != cache_.end()) return *it->second;
  auto text = Placeholders(sql, values.size());
  if (!text) throw soci::soci_error(text.error().Text());
  auto p = std::make_unique<Prepared>(session_, *text, values, text_columns);
  return *cache_.emplace(std::move(key), std::move(p)).first->second;
}

// Runs `f` under the lock. A statement that failed is dropped from the cache, since it may be
// left half executed; a server connection found broken is opened again, so that the next call
// works.
template <class F>
auto Handle::Run(F&& f) -> decltype(f()) {
  std::lock_guard lock(mu_);
  if (closed_) return tovra::Fail("database is closed");
  try {
    return f();
  } catch (const std::exception& e) {
    tovra::Error err = Failure(e);
    cache_.clear();
    if (dialect_ != Dialect::Sqlite && !session_.is_connected()) {
      try {
        session_.reconnect();
      } catch (const std::exception&) {
        // Still down: the next call tries again.
      }
    }
    return std::unexpected(std::move(err));
  }
}

tovra::Result<Rows> Handle::Query(std::string_view sql, const std::vector<Value>& values,
                                  const std::vector<bool>& text_columns) {
  return Run([&]() -> tovra::Result<Rows> {
    Prepared& p = Prepare(sql, values, text_columns);
    p.Bind(values);
    Rows rows;
    p.st.execute(false);
    // Fetching to the end also ends SQLite's read of the file, so that writers are not held.
    while (p.st.fetch()) rows.push_back(p.Row());
    return rows;
  });
}

tovra::Result<std::int64_t> Handle::Exec(std::string_view sql, const std::vector<Value>& values) {
  return Run([&]() -> tovra::Result<std::int64_t> {
    Prepared& p = Prepare(sql, values, {});
    p.Bind(values);
    p.st.execute(true);
    return static_cast<std::int64_t>(p.st.get_affected_rows());
  });
}

tovra::Status Handle::ExecSchema(const std::string& sql) {
  return Run([&]() -> tovra::Status {
    session_ << sql;
    return {};
  });
}

tovra::Status Handle::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  cache_.clear();
  try {
    session_.close();
  } catch (const std::exception& e) {
    return std::unexpected(Failure(e));
  }
  return {};
}

}  // namespace repository
