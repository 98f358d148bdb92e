/*
 * Opens the configured database or ends the process, logging each step with the password masked.
 * The dialect is tested before Open so that an unknown one gets a message of its own.
 */
#include "repository/proxy.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "repository/connection.hpp"

namespace repository {

void ExitOnDatabaseFailure(std::string_view line) {
  logger::Log().Errorf(line);
  logger::Log().Sync();
  // _Exit does not flush stdio buffers, so this must come before it.
  std::fflush(nullptr);
  std::_Exit(2);
}

std::shared_ptr<Repository> NewProxyRepository(const config::Database& conf, const logger::Logger& /*l*/) {
  logger::Log().Infof("Try database connection");
  logger::Log().Infof("%s", MaskedConnection(conf));
  if (!ParseDialect(conf.Dialect)) {
    ExitOnDatabaseFailure(tovra::Sprintf("not support database dialect: %s", conf.Dialect));
  }
  auto rep = Open(conf);
  if (!rep) {
    ExitOnDatabaseFailure(tovra::Sprintf("Failure database connection: %s", rep.error().Text()));
  }
  logger::Log().Infof("Success database connection, %s", conf.Host);
  return std::move(*rep);
}

}  // namespace repository
