#include "router/router.hpp"

#include <thread>

#include "controller/error_controller.hpp"
#include "controller/system_info_controller.hpp"
#include "logger/log.hpp"
#include "router/body_limit.hpp"
#include "router/cors.hpp"
#include "router/recover.hpp"

namespace router {

void Init(Server& server) {
  server.Use(CORSWithConfig({
      .AllowOrigins = {"*"},
      .AllowMethods = {"HEAD", "OPTIONS", "GET", "POST", "PUT", "PATCH", "DELETE"},
      .AllowHeaders = {"*"},
      .ExposeHeaders = {},
      .AllowCredentials = true,
      .MaxAge = 86400,
  }));
  server.SetErrorHandler([](const Error& err, Context& c) { controller::ErrorController{}.JSONError(err, c); });
  server.Use(Recover());
  server.Use(BodyLimit(100'000'000));  // "100M"
  initDashboardRouter(server);
}

void initDashboardRouter(Server& server) {
  server.GET("/web/dashboard/system/info", [](Context& c) { return controller::SystemInfoController{}.Info(c); });
}

void StartInBackground(std::shared_ptr<Server> server, std::string address, std::function<void()> on_end) {
  // Detached: the server's task ends with Shutdown, or with the process.
  std::thread([server = std::move(server), address = std::move(address), on_end = std::move(on_end)] {
    try {
      tovra::Status served = server->Start(address);
      logger::Log().Errorf("%s", served ? std::string("http: server stopped") : served.error().Text());
    } catch (const std::exception& e) {
      logger::Log().Errorf("%s", e.what());
    }
    if (on_end) on_end();
  }).detach();
}

}  // namespace router
