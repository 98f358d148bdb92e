// Start-up of the agent database.
#pragma once

#include <memory>

#include "repository/repository.hpp"
#include "tovra/error.hpp"

namespace service {

// Creates or migrates the tables "agent" and "task" on `rep`, then makes the agent and task
// services on it. A migration failure is logged at error level as "Failure database migration: %s"
// and ends the process with exit status 2, like a database that cannot be opened.
void InitAgent(std::shared_ptr<repository::Repository> rep);

}  // namespace service
