// The agent's HTTP API: its middleware chain, error handler and routes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "router/server.hpp"

namespace router {

// Installs, in this order: cross-origin handling, the JSON error handler, recovery, the body
// limit (100M) and the dashboard route.
void Init(Server& server);
// GET "/web/dashboard/system/info".
void initDashboardRouter(Server& server);

// Listens on `address` on a task of its own. When listening ends with an error (a start failure,
// and also the ordinary end after Shutdown) logs its text at error level and calls `on_end`.
void StartInBackground(std::shared_ptr<Server> server, std::string address, std::function<void()> on_end);

}  // namespace router
