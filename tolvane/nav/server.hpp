// The platform's navigation commands ("Action_NAV_Command"): point sequences with device
// actions, pause, resume and stop on the robot's navigation services, and the relay of the
// robot's location topic. Every outcome reaches the platform as an "Action_Nav_Event".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dds_message.hpp"
#include "dds/topic.hpp"
#include "engine/engine.hpp"
#include "nav/actions.hpp"
#include "nav/nav_info.hpp"
#include "nav/turns.hpp"
#include "server/message.hpp"
#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/json.hpp"
#include "tovra/workers.hpp"

namespace nav {

struct NavServerOptions {
  engine::Engine* Engine = &engine::NewEngine();
  // Of every robot request; a point request waits as long as the robot travels.
  std::chrono::seconds RequestTimeout = std::chrono::seconds(5184000);
  // The robot's navigation services and location topic; tests give names of their own, so
  // that they can run beside each other.
  std::string StartService = "yrn_robot_nav_start";
  std::string ActionService = "yrn_robot_nav_action";
  std::string LocationTopic = "yrn_robot_nav_location";
  // Commands carried out at once (a running sequence holds one), and commands waiting for
  // one of them; a command beyond these fails at once.
  std::size_t CommandThreads = 8;
  std::size_t WaitingCommands = 64;
  // The wait before the next try while no thread can be made for the location relay.
  std::chrono::nanoseconds RelayRetry = std::chrono::seconds(5);
};

class NavServer : public server::IMessage, public std::enable_shared_from_this<NavServer> {
 public:
  NavServer(tovra::ContextPtr ctx, NavServerOptions options);
  ~NavServer() override;
  NavServer(const NavServer&) = delete;
  NavServer& operator=(const NavServer&) = delete;

  // Queues the command for a worker and returns at once: its outcome goes out as events (a
  // command that finds the queue full fails at once with an event). Called on the
  // dispatcher's task, which fixes the order in which commands take effect.
  tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) override;

  // Subscribes to the location topic and starts the relay; the subscriber's creation error.
  tovra::Status Run();

  // Destroys the clients and the location subscriber without waiting for a creation under
  // way (once the agent's cancellation has come, that one keeps no client). A request still
  // waiting on a client keeps it until its reply or time-out.
  void Stop();

 private:
  static constexpr std::uint8_t taskStateRunning = 1;
  static constexpr std::uint8_t taskStatePaused = 2;

  void Command(std::uint64_t turn, const tovra::Value& msg);
  // The points of a start that has some.
  void RunSequence(const tovra::Value& msg, NavInfo& info, std::uint64_t generation,
                   const std::shared_ptr<dds::DDSTopic>& client);
  // A cache entry, looked up afresh under clientsMu each time (Stop may clear the map).
  using CacheSlot = std::function<std::shared_ptr<dds::DDSTopic>&()>;
  // The cached client, made when the cache is empty (`creating` is called first); a failure
  // leaves it empty.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> Client(const CacheSlot& cache, const std::string& service,
                                                       const std::function<void()>& creating = {});
  void Relay(std::shared_ptr<dds::DDSTopic> topic);

  // Sequence state. A sequence holds the generation its start gave; a stop moves it on, so
  // the stopped sequence ends at its next wait point and never touches a later one's state.
  std::optional<std::uint64_t> markTaskSequenceStart();
  void markTaskSequenceDone(std::uint64_t generation);
  bool markTaskSequenceStopped();
  bool setTaskSequencePaused(bool paused);
  // False when the sequence is no longer the current one (stopped).
  bool waitIfTaskSequencePaused(std::uint64_t generation);

  template <class T>
  tovra::Result<tovra::Value> send(const std::shared_ptr<dds::DDSTopic>& client, const T& value);
  std::pair<std::vector<runningInterAction>, std::optional<tovra::Error>> startInterActions(const NavItem* point);
  std::optional<tovra::Error> stopInterActions(const std::vector<runningInterAction>& list);
  void publishAfterActions(const NavItem& point);
  tovra::Status sendActionRPC(const std::string& service, const Action& action, const std::string& phase);
  tovra::Result<std::shared_ptr<dds::DDSTopic>> getOrCreateActionRPCClient(const std::string& service);
  app::DDSRpcRequest Request(const std::string& service, std::string taskData) const;

  const tovra::ContextPtr ctx;
  const NavServerOptions options;

  // The client caches, read and filled under clientsMu. Creations take turns on createMu, so
  // that a service gets at most one client, and Stop never waits for one.
  std::mutex createMu;
  std::mutex clientsMu;
  std::shared_ptr<dds::DDSTopic> startTopic;
  std::shared_ptr<dds::DDSTopic> actionTopic;
  std::map<std::string, std::shared_ptr<dds::DDSTopic>> actionRPCTopics;

  std::shared_ptr<dds::DDSTopic> locationTopic;
  std::jthread relay;

  std::mutex taskStateMu;
  std::condition_variable taskStateCond;
  std::uint8_t taskState = 0;
  std::uint64_t taskGeneration = 0;

  // Commands in arrival order: their local step (start's mark or refusal, pause, resume, stop),
  // and their robot request (a start's first point, a control request).
  std::atomic<std::uint64_t> nextTurn{0};
  Turns localTurns;
  Turns sendTurns;
  tovra::Workers workers;
};

std::shared_ptr<NavServer> NewNavServer(tovra::ContextPtr ctx, NavServerOptions options = {});

}  // namespace nav
