/*
 * Assembles the API on a server and runs it on a detached thread. Init must come before
 * StartInBackground, because the chain and routes are set-up that requests then read without a
 * lock.
 */
#include "router/router.hpp"

#include <thread>

#include "controller/error_controller.hpp"
#include "controller/system_info_controller.hpp"
#include "logger/log.hpp"
#include "router/body_limit.hpp"
#include "router/cors.hpp"
#include "router/recover.hpp"
#include "tovra/loops.hpp"

namespace router {

void Init(Server& server) {
  // Added first and so outermost: a preflight is answered before recovery, the body limit or a
  // route's handler is entered.
  server.Use(CORSWithConfig({
      .AllowOrigins = {"*"},
      .AllowMethods = {"HEAD", "OPTIONS", "GET", "POST", "PUT", "PATCH", "DELETE"},
      .AllowHeaders = {"*"},
      .ExposeHeaders = {},
      .AllowCredentials = true,
      .MaxAge = 86400,
  }));
  server.SetErrorHandler([](const Error& err, Context& c) { controller::ErrorController{}.JSONError(err, c); });
  // Added ahead of the body limit, so it also catches exceptions thrown there.
  server.Use(Recover());
  server.Use(BodyLimit(100'000'000));  // "100M"
  initDashboardRouter(server);
}

void initDashboardRouter(Server& server) {
  server.GET("/web/dashboard/system/info", [](Context& c) { return controller::SystemInfoController{}.Info(c); });
}

void StartInBackground(std::shared_ptr<Server> server, std::string address, std::function<void()> on_end,
                       const tovra::ContextPtr& ctx, std::chrono::nanoseconds retry) {
  // The captured shared_ptr keeps the server alive for as long as the detached thread uses it.
  auto serve = [server, address, on_end](std::stop_token) {
    // An exception leaving a thread's function would terminate the process.
    try {
      tovra::Status served = server->Start(address);
      logger::Log().Errorf("%s", served ? std::string("http: server stopped") : served.error().Text());
    } catch (const std::exception& e) {
      logger::Log().Errorf("%s", e.what());
    }
    if (on_end) on_end();
  };
  std::jthread task = tovra::StartThread(ctx, retry, "http: cannot start the server's task: %s", serve);
  // A thread that is not joinable means none was started, so on_end is called below instead.
  if (task.joinable()) {
    // Detached: the server's task ends with Shutdown, or with the process.
    task.detach();
    return;
  }
  logger::Log().Errorf("http: server not started: %s", ctx->Err());
  if (on_end) on_end();
}

}  // namespace router
