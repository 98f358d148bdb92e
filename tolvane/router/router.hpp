// The agent's HTTP API: its middleware chain, error handler and routes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "router/server.hpp"
#include "tovra/context.hpp"

namespace router {

// Installs, in this order: cross-origin handling, the JSON error handler, recovery, the body
// limit (100M) and the dashboard route.
void Init(Server& server);
// GET "/web/dashboard/system/info".
void initDashboardRouter(Server& server);

// Listens on `address` on a task of its own. When listening ends with an error (a start failure,
// and also the ordinary end after Shutdown) logs its text at error level and calls `on_end`.
// While no thread can be made for that task, the calling task logs the failure and tries again
// every `retry`; once `ctx` is done first it logs that the server was not started, calls
// `on_end` itself and returns.
void StartInBackground(std::shared_ptr<Server> server, std::string address, std::function<void()> on_end,
                       const tovra::ContextPtr& ctx = tovra::Context::Background(),
                       std::chrono::nanoseconds retry = std::chrono::seconds(1));

}  // namespace router
