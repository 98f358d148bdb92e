// Opening a configured database the way start-up and the AI alarm poller do it: a database
// that cannot be opened ends the agent.
#pragma once

#include <memory>
#include <string_view>

#include "logger/log.hpp"
#include "repository/repository.hpp"

namespace config {
struct Database;
}

namespace repository {

// Opens the database of `conf` and returns it; logs and ends the process with exit status 2 when
// the dialect is unknown or the database cannot be opened. `l` is not used: every line goes
// through logger::Log().
std::shared_ptr<Repository> NewProxyRepository(const config::Database& conf, const logger::Logger& l);

// Logs `line` at error level and ends the process with exit status 2 at once, without running
// static destructors under the threads that may still run.
[[noreturn]] void ExitOnDatabaseFailure(std::string_view line);

}  // namespace repository
