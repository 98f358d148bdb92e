// The agent's entry point: command line, working directory, cancellation on SIGINT and SIGTERM,
// the start-up of every module in its order, the wait, and the shut-down in its order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ai/poller.hpp"
#include "alarmaction/manager.hpp"
#include "application/application.hpp"
#include "camera/camera_server.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "gat/gat_server.hpp"
#include "gb/gb_server.hpp"
#include "llm/corvane.hpp"
#include "logger/log.hpp"
#include "maps/maps_server.hpp"
#include "middleware/middleware.hpp"
#include "model/id.hpp"
#include "nav/server.hpp"
#include "platform/feedback.hpp"
#include "repository/proxy.hpp"
#include "rs/harness.hpp"
#include "router/router.hpp"
#include "server/server.hpp"
#include "service/init_agent.hpp"
#include "service/person_sync.hpp"
#include "service/rtcrtc.hpp"
#include "tovra/context.hpp"
#include "tovra/loops.hpp"
#include "tovra/workdir.hpp"
#include "unipod/camera_server.hpp"
#include "version/version.hpp"

namespace {

// ---- command line ----

struct Options {
  std::string config;  // -c: folder of the configuration files
  std::string work;    // -w: working directory
};

constexpr std::string_view kUsage =
    "Usage of tolvane:\n"
    "  -c string\n"
    "    \tconfig path\n"
    "  -w string\n"
    "    \twork path\n";

[[noreturn]] void BadOption(const std::string& error) {
  std::fprintf(stderr, "%s\n%.*s", error.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  std::fflush(stderr);
  std::exit(2);
}

// "-name value", "-name=value", with one or two dashes; parsing ends at the first argument that
// is no option or after "--". -h and -help print the option list and end with status 0.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') BadOption("bad flag syntax: " + std::string(arg));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    std::string* target = name == "c" ? &options.config : name == "w" ? &options.work : nullptr;
    if (target == nullptr) {
      if (name == "h" || name == "help") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
      }
      BadOption("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= argc) BadOption("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    *target = *value;
  }
  return options;
}

// ---- cancellation by signal ----

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// The agent's cancellation context: cancelled by the first SIGINT or SIGTERM; later ones are
// absorbed until Stop, which also cancels it and gives both signals their default action again.
class SignalContext {
 public:
  SignalContext() : ctx_(tovra::Context::WithCancel(tovra::Context::Background())) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(1);
    }
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    // Waits for the signals until the process ends. While no thread can be made for it the
    // handlers are not installed yet, so SIGINT and SIGTERM still end the process at once.
    auto wait_for_signals = [ctx = ctx_](std::stop_token) {
      char byte;
      while (true) {
        ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
        if (n == 1) {
          ctx->Cancel();
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    };
    tovra::StartThread(tovra::Context::Background(), std::chrono::seconds(1), "signal task not started: %s",
                       wait_for_signals)
        .detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  const tovra::ContextPtr& Ctx() const { return ctx_; }

  void Stop() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ctx_->Cancel();
  }

 private:
  tovra::ContextPtr ctx_;
};

// Ends the process with `status` once its output is out; tasks that may still run are not joined.
[[noreturn]] void Exit(int status) {
  logger::Log().Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Options.
  const Options options = ParseOptions(argc, argv);

  // 2. Working directory: every relative path of the agent is taken against it.
  tovra::ChangeWorkPath(options.work);

  // 3. Cancellation context; stop runs last on every way out from here on.
  SignalContext signals;
  const tovra::ContextPtr& ctx = signals.Ctx();

  // 4. Configuration (prints its line and ends with status 2 on failure). From here on every
  //    start of a task waits for a thread while none can be made, until the agent is cancelled;
  //    a start given up that way leaves its task out, and the later steps run on to the wait.
  config::Load(options.config, ctx);

  // 5. Outside-gateway settings from the credentials file and the openId file.
  config::LoadThirdPartyAPIConfig();

  // 6. Id node (writes its line and ends with status 2 when not even node 0 can be made).
  model::InitNode();

  // 7. Logger (prints its line and ends with status 2 on failure).
  const logger::Logger logger = logger::NewLogger(options.config);
  auto& log = logger::Log();

  // 8. Version, library path and the secret settings left empty (they go out empty).
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  log.Infof("start version=%s commit=%s buildtime=%s", std::string(version::Tag), std::string(version::Commit),
            std::string(version::BuildTime));
  log.Infof("LD_LIBRARY_PATH = %s", std::string(library_path != nullptr ? library_path : ""));
  if (const std::string empty = config::EmptySecrets(*config::Cfg()); !empty.empty()) {
    log.Warnf("secret settings empty: %s", empty);
  }

  // 9. Alarm strategy manager: the strategy file in the configured folder, else in the working
  //    directory; without either the agent stops at step 23.
  {
    const std::string file = alarmaction::JoinPath(config::Cfg()->AlarmConfigPath, alarmaction::kStrategyFileName);
    if (auto made = alarmaction::InitGlobal(file); made) {
      log.Infof("init alarm strategy manager success, file=%s", file);
    } else {
      log.Infof("init alarm strategy manager with config folder failed, file=%s, err=%v", file, made.error());
      const std::string fallback = alarmaction::kStrategyFileName;
      if (auto again = alarmaction::InitGlobal(fallback); again) {
        log.Infof("init alarm strategy manager success with fallback file=%s", fallback);
      } else {
        log.Infof("init alarm strategy manager fallback failed, file=%s, err=%v", fallback, again.error());
      }
    }
  }

  // 10. Upload job pool, its loop on a task of its own.
  const std::shared_ptr<platform::Feedback> feedback = platform::NewFeedback();
  feedback->Start(ctx);

  // 11. Agent database (logs and ends with status 2 when it cannot be opened); closed on every
  //     way out from here on, before stop.
  const std::shared_ptr<repository::Repository> agent_db =
      repository::NewProxyRepository(config::Cfg()->AgentData, logger);

  // 12. Tables "agent" and "task".
  service::InitAgent(agent_db);

  // 13. AI alarm poller on a task of its own.
  ai::RunAIThread(ctx, logger);

  // 14.
  log.Infof("enter monitor");

  // 15. HTTP server on a task of its own; when listening ends, the agent is cancelled.
  auto web = std::make_shared<router::Server>();
  router::Init(*web);
  middleware::InitLoggerMiddleware(*web);
  if (const std::string dir = config::Cfg()->Static.Path; !dir.empty()) {
    web->Static("/", dir);
    log.Infof("Served the static contents. path: %s", dir);
  }
  {
    const auto cfg = config::Cfg();
    router::StartInBackground(web, cfg->Web.Host + ":" + cfg->Web.Port, [&signals] { signals.Stop(); }, ctx);
  }

  // 16. DDS bridge: loads libQuorrel; without it the agent runs on without DDS.
  engine::NewEngine().Init();

  // 17. Supervised programs, each on a task of its own.
  application::Exec(ctx);

  // 18. Platform link: the first dial runs here; the dispatcher waits for step 25.
  const std::shared_ptr<server::Server> link = server::NewServer(ctx);
  server::SetCurrent(link);
  link->Run();

  // 19. Map commands; the server has no start step.
  const std::shared_ptr<maps::MapsServer> maps_server = maps::NewMapsServer(ctx);

  // 20. Navigation server, then its location relay; a failed subscription is only logged.
  const std::shared_ptr<nav::NavServer> nav_server = nav::NewNavServer(ctx);
  (void)nav_server->Run();

  // 21. GB28181 gateway link.
  const std::shared_ptr<gb::GBServer> gb_server = gb::NewGBServer(ctx);
  gb_server->Run();

  // 22. GA/T 1400 gateway link, relayed to the platform.
  const std::shared_ptr<gat::GATServer> gat_server = gat::NewGATServer(ctx);
  gat_server->Run();

  // 23. Without an alarm strategy manager the agent ends here with status 0.
  const std::shared_ptr<alarmaction::Manager> alarm_manager = alarmaction::globalManager();
  if (!alarm_manager) {
    log.Errorf("failed to initialize alarm action manager: global manager is nil");
    agent_db->Close();
    signals.Stop();
    Exit(0);
  }

  // 24. Device handlers. Steps 24 and 25 read one configuration snapshot, so a reload in between
  //     cannot register a handler that was never made.
  const auto cfg = config::Cfg();
  std::shared_ptr<rs::RSHarness> raysense;
  if (cfg->Camera.Raysense && cfg->RaysenseCamera.Enable) {
    // 24.1 Raysense handler; Run sends the camera parameters to its HTTP service or opens the
    //      UDP socket to the camera head.
    raysense = rs::NewRSServer(ctx);
    raysense->Run();
  } else {
    log.Infof("RS disabled, skip RS server startup: camera.raysense=%v raysenseCamera.enable=%v", cfg->Camera.Raysense,
              cfg->RaysenseCamera.Enable);
  }
  // 24.2 UniPod handler and the vendor-profile camera server.
  const std::shared_ptr<unipod::CameraServer> unipod_cameras = unipod::NewCameraServer(ctx);
  const std::shared_ptr<camera::CameraServer> vendor_cameras = camera::NewCameraServer(ctx, {.Config = cfg});
  // 24.3
  log.Infof("Camera config: GB=%v, Raysense=%v, UniPod=%v", cfg->Camera.GBDevice, cfg->Camera.Raysense,
            cfg->Camera.UniPod);
  log.Infof("Vendor camera config: enabled=%v, profileCount=%d", cfg->Camera.VendorRoute, cfg->CameraProfiles.size());

  // 25. Handler table: "Action_PTZ_Command" by the PTZ rule, then the four other types; the table
  //     is complete, so the dispatcher may start.
  if (cfg->Camera.VendorRoute && vendor_cameras->Enabled()) {
    link->RegisterMessage("Action_PTZ_Command", vendor_cameras);
    log.Infof("PTZ command routed to vendor DDS-RPC camera handler");
  } else {
    // Each one replaces the one before.
    if (cfg->Camera.GBDevice) link->RegisterMessage("Action_PTZ_Command", gb_server);
    if (raysense) link->RegisterMessage("Action_PTZ_Command", raysense);
    if (cfg->Camera.UniPod) link->RegisterMessage("Action_PTZ_Command", unipod_cameras);
    log.Infof("PTZ command routed to legacy camera handlers");
  }
  link->RegisterMessage("Action_MAP_Command", maps_server);
  link->RegisterMessage("Action_NAV_Command", nav_server);
  link->RegisterMessage("alarm_rule_sync", alarm_manager);
  link->RegisterMessage("person_sync_all", std::make_shared<service::PersonSyncMessageHandler>(ctx));
  link->StartDispatch();

  // 26. Device batch bind when thirdPartyAPI.enableBatchBind, on this task; the agent's
  //     cancellation ends its requests and its wait between attempts.
  if (config::Cfg()->ThirdPartyAPI.EnableBatchBind) {
    log.Infof("BatchBind enabled, calling BatchBind() before WebSocket connection...");
    if (!service::NewRtcrtcService(ctx)) {
      log.Errorf("Failed to initialize RTC service");
    } else if (auto bound = service::BatchBind(ctx); !bound) {
      log.Errorf("BatchBind() failed: %v", bound.error());
    } else {
      log.Infof("BatchBind() completed successfully");
    }
  } else {
    log.Infof("BatchBind disabled in configuration, skipping...");
  }

  // 27. Corvane application and its analysis workers when doubaoSeed.startLLM.
  std::shared_ptr<llm::CorvaneApp> corvane;
  if (config::Cfg()->DoubaoSeed.StartLLM) {
    corvane = llm::NewCorvaneApp(ctx, config::Cfg()->AIApplication);
    corvane->Start();
  }

  // 28.
  ctx->Wait();

  // 29. Shut-down: Corvane, NavServer, the maps client, the vendor CameraServer (whose command
  //     tasks are not waited for); the platform link; the GB client and the alarm executor; the
  //     job pool; the DDS library.
  if (corvane) (void)corvane->Stop();
  nav_server->Stop();
  maps_server->Stop();
  vendor_cameras->Stop();
  link->Stop();
  gb_server->Stop();
  alarmaction::StopGlobal();
  feedback->Close();
  if (engine::NewEngine().IsInit()) engine::NewEngine().Deinit();

  // 30. HTTP server shut-down with a 10 s deadline; a failure ends the process with status 1.
  if (auto down = web->Shutdown(std::chrono::seconds(10)); !down) web->Logger().Fatal(down.error().Text());

  // 31. Agent database closed, stop, status 0.
  agent_db->Close();
  signals.Stop();
  Exit(0);
}
