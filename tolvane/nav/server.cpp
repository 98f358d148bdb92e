/*
 * Carries out navigation commands on worker threads and reports their outcome as events.
 * ProcessMessage gives each command a turn number and queues it; Command then decodes it, takes
 * its local step and its robot request in the order of the turns, and hands a start with points to
 * RunSequence. A running sequence shares taskState and taskGeneration with the commands that pause
 * or stop it, and looks at them between requests. Robot requests go out over clients cached by
 * Client, while Run starts a separate thread that relays location texts.
 */
#include "nav/server.hpp"

#include <exception>
#include <utility>

#include "config/config.hpp"
#include "dds/result.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"
#include "tovra/loops.hpp"

namespace nav {

namespace {

constexpr const char* kEventType = "Action_Nav_Event";
constexpr const char* kClientId = "tolvane";
constexpr const char* kNavServiceName = "tolvane_nav";
constexpr const char* kQueueFull = "too many nav commands waiting";

// The data of a point's success event.
struct PointEvent {
  NavItem Item;
  tovra::Value Result;
  std::string TaskId;

  static constexpr auto Fields() {
    using Self = PointEvent;
    return std::tuple{TOVRA_FIELD(Item, "item"), TOVRA_FIELD(Result, "result"), TOVRA_FIELD(TaskId, "taskId")};
  }
};

template <class D>
void Event(const tovra::Value& msg, const std::optional<tovra::Error>& err, const D& data) {
  dds::SendResult(msg, kEventType, err, data);
}

void FailEvent(const tovra::Value& msg, const tovra::Error& err) { Event(msg, err, tovra::Value::object()); }

// A reply's task result: {} for an empty text, null for one that is no JSON.
tovra::Value DecodeTaskResult(const std::string& text) {
  if (text.empty()) return tovra::Value::object();
  tovra::Result<tovra::Value> decoded = tovra::ToInterface(text);
  return decoded ? *decoded : tovra::Value();
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NavServer::NavServer(tovra::ContextPtr ctx, NavServerOptions options)
    : ctx(std::move(ctx)), options(options), workers(options.CommandThreads, options.WaitingCommands) {}

// The relay ignores the stop token of its own thread, so the join needs the closed queue or a
// cancelled ctx to come to an end. The member relay is declared after locationTopic and is
// therefore joined before that pointer is released.
NavServer::~NavServer() {
  // Ends the relay, which is joined with it.
  if (locationTopic != nullptr) locationTopic->C.Close();
}

std::shared_ptr<NavServer> NewNavServer(tovra::ContextPtr ctx, NavServerOptions options) {
  // Shared ownership is required: ProcessMessage calls shared_from_this, which throws bad_weak_ptr
  // for a server that no shared_ptr owns.
  return std::make_shared<NavServer>(std::move(ctx), options);
}

tovra::Status NavServer::ProcessMessage(const std::string& /*topic*/, const tovra::Value& msg) {
  // Taken here rather than in the worker, as workers may pick up jobs side by side. A number once
  // taken has to be passed in both localTurns and sendTurns, or the commands behind it would wait
  // for good.
  const std::uint64_t turn = nextTurn++;
  // The job co-owns the server: a point request may wait for days.
  const bool queued = workers.Post([self = shared_from_this(), turn, msg] {
    try {
      self->Command(turn, msg);
    } catch (const std::exception& e) {
      logger::Log().Errorf("nav command failed: %s", std::string(e.what()));
    } catch (...) {
      logger::Log().Errorf("nav command failed");
    }
  });
  if (!queued) {
    localTurns.Pass(turn);
    sendTurns.Pass(turn);
    logger::Log().Infof("nav command dropped, too many commands waiting: %s", tovra::ToString(msg));
    FailEvent(msg, tovra::Error(kQueueFull));
  }
  return {};
}

void NavServer::Command(std::uint64_t turn, const tovra::Value& msg) {
  auto& log = logger::Log();
  // Passed on every way out, so that the commands behind this one go on.
  struct PassTurns {
    NavServer& server;
    std::uint64_t turn;
    ~PassTurns() {
      // May repeat a Pass that Command made earlier for the same turn, so Turns has to accept a
      // second one.
      server.localTurns.Pass(turn);
      server.sendTurns.Pass(turn);
    }
  } passTurns{*this, turn};

  log.Infof("receive nav command: %s", tovra::ToString(msg));
  tovra::Result<NavInfo> decoded = tovra::ConvertParam<NavInfo>(msg);
  if (!decoded) {
    log.Infof("convert nav info failed, err: %v", decoded.error());
    FailEvent(msg, decoded.error());
    return;
  }
  NavInfo& info = *decoded;
  const std::string& opt = info.TaskOpt;

  std::shared_ptr<dds::DDSTopic> client;
  // The client is made before the turn is waited for: a command that fails here returns without
  // having touched the sequence state.
  if (opt == "start") {
    tovra::Result<std::shared_ptr<dds::DDSTopic>> made =
        Client([this]() -> std::shared_ptr<dds::DDSTopic>& { return startTopic; }, options.StartService);
    if (!made) {
      log.Infof("create nav start topic failed, err: %v", made.error());
      FailEvent(msg, made.error());
      return;
    }
    client = *made;
  } else if (opt == "pause" || opt == "resume" || opt == "stop") {
    tovra::Result<std::shared_ptr<dds::DDSTopic>> made =
        Client([this]() -> std::shared_ptr<dds::DDSTopic>& { return actionTopic; }, options.ActionService);
    if (!made) {
      log.Infof("create nav action topic failed, err: %v", made.error());
      FailEvent(msg, made.error());
      return;
    }
    client = *made;
  } else {
    FailEvent(msg, tovra::Error("invalid nav opt"));
    return;
  }

  // From here to the Pass below no command behind this one takes its local step, so a start
  // followed at once by a pause is marked running before the pause looks.
  localTurns.Wait(turn);
  if (opt == "start") {
    const std::optional<std::uint64_t> generation = markTaskSequenceStart();
    // A start without points ends within its turn, so that the start behind it never finds
    // it running.
    const bool noPoints = !info.Items || info.Items->empty();
    if (generation && noPoints) markTaskSequenceDone(*generation);
    localTurns.Pass(turn);
    if (!generation) {
      log.Infof("nav task sequence already running, taskId=%s", info.TaskId);
      FailEvent(msg, tovra::Error("nav task sequence already running"));
      return;
    }
    if (noPoints) return;
    // The robot hears the control requests of earlier commands before this sequence's first point.
    sendTurns.Wait(turn);
    // Passed before the sequence runs, since its requests can last for days. With a start as turn
    // 5 and a pause as turn 6, the pause gets through while turn 5 still waits for the robot's
    // reply.
    sendTurns.Pass(turn);
    RunSequence(msg, info, *generation, client);
    return;
  }

  if (opt == "stop") {
    // Every reply counts as a success, so the sequence is ended here rather than by the
    // answer to the point in flight.
    if (markTaskSequenceStopped()) log.Infof("nav task sequence stopped");
  } else if (setTaskSequencePaused(opt == "pause")) {
    log.Infof(opt == "pause" ? "nav task sequence paused" : "nav task sequence resumed");
  }
  localTurns.Pass(turn);
  // This turn is held until the function returns, so the next control request, or the next
  // sequence's first point, waits for this one's reply.
  sendTurns.Wait(turn);
  tovra::Result<tovra::Value> result = send(client, info);
  if (result) {
    Event(msg, std::nullopt, *result);
  } else {
    FailEvent(msg, result.error());
  }
}

void NavServer::RunSequence(const tovra::Value& msg, NavInfo& info, std::uint64_t generation,
                            const std::shared_ptr<dds::DDSTopic>& client) {
  auto& log = logger::Log();
  // Clears the running state on every way out, an exception included; after a stop the generation
  // no longer matches and the call does nothing.
  struct Done {
    NavServer& server;
    std::uint64_t generation;
    ~Done() { server.markTaskSequenceDone(generation); }
  } done{*this, generation};

  auto endedByStop = [&](const std::vector<runningInterAction>& started) {
    (void)stopInterActions(started);
    log.Infof("nav task sequence ended by stop: taskId=%s", info.TaskId);
  };
  // The last point reached, not the last index: in [A, null, B] the in-between actions of A run on
  // the way to B. It points into items, which must not grow or shrink during the loop.
  const NavItem* previous = nullptr;
  std::vector<std::optional<NavItem>>& items = *info.Items;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (!items[index]) {
      log.Infof("skip null nav item: taskId=%s, index=%d", info.TaskId, index);
      continue;
    }
    NavItem& point = *items[index];
    if (!waitIfTaskSequencePaused(generation)) {
      endedByStop({});
      return;
    }
    point.TaskId = info.TaskId;
    const std::int64_t source = previous != nullptr ? previous->PointInfo : 0;
    const std::int64_t target = point.PointInfo;

    std::vector<runningInterAction> started;
    if (previous != nullptr) {
      auto [list, err] = startInterActions(previous);
      started = std::move(list);
      if (err) {
        log.Infof("nav inter actions start failed, continue nav: sourcePointInfo=%d, targetPointInfo=%d, taskId=%s, err=%v",
                  source, target, info.TaskId, *err);
      } else {
        log.Infof("nav inter actions started: sourcePointInfo=%d -> targetPointInfo=%d, taskId=%s, startedCount=%d",
                  source, target, info.TaskId, started.size());
      }
    } else {
      log.Infof("nav inter actions skipped for first item, taskId=%s, targetPointInfo=%d", info.TaskId, target);
    }
    // Starting the actions waits for replies, so a pause or stop may have come meanwhile. A pause
    // leaves the started actions active; a stop ends them without sending the point.
    if (!waitIfTaskSequencePaused(generation)) {
      endedByStop(started);
      return;
    }

    NavItem request = point;
    // Cleared in the copy alone: the point itself keeps its actions for publishAfterActions, the
    // success event and the trip to the next point.
    request.Actions.clear();
    // Blocks until the robot answers, by default with a limit of 5184000 s, which is 60 days. A
    // stop in that time does not break it off; it is noticed at the next iteration's first wait.
    tovra::Result<tovra::Value> result = send(client, request);
    if (!result) {
      if (std::optional<tovra::Error> err = stopInterActions(started)) {
        log.Infof("nav inter actions stop failed after nav error: sourcePointInfo=%d, targetPointInfo=%d, taskId=%s, err=%v",
                  source, target, info.TaskId, *err);
      } else if (previous != nullptr) {
        log.Infof("nav inter actions stopped after nav error: sourcePointInfo=%d -> targetPointInfo=%d, taskId=%s",
                  source, target, info.TaskId);
      }
      const tovra::Value data = tovra::Value::object();
      Event(msg, result.error(), data);
      log.Infof("nav start item failed: %+v, err: %v，data:%v", point, result.error(), data);
      return;
    }

    // The after actions are sent while the in-between actions are still active; those end
    // afterwards.
    publishAfterActions(point);
    if (std::optional<tovra::Error> err = stopInterActions(started)) {
      log.Infof("nav inter actions stop failed, continue nav: sourcePointInfo=%d, targetPointInfo=%d, taskId=%s, err=%v",
                source, target, info.TaskId, *err);
    } else if (previous != nullptr) {
      log.Infof("nav inter actions stopped: sourcePointInfo=%d -> targetPointInfo=%d, taskId=%s", source, target,
                info.TaskId);
    }
    log.Infof("nav start item result: %+v", *result);
    Event(msg, std::nullopt, PointEvent{.Item = point, .Result = *result, .TaskId = info.TaskId});
    previous = &point;
  }
  if (previous != nullptr) {
    log.Infof("nav inter actions discarded for last item (no next nav target): sourcePointInfo=%d, taskId=%s",
              previous->PointInfo, info.TaskId);
  }
}

tovra::Result<std::shared_ptr<dds::DDSTopic>> NavServer::Client(const CacheSlot& cache, const std::string& service,
                                                                const std::function<void()>& creating) {
  // Held through the whole creation, so a second caller for the same service waits and then finds
  // the cached client. It is one lock for all services, and is taken before clientsMu.
  std::lock_guard creation(createMu);
  {
    std::lock_guard lock(clientsMu);
    // On the map cache this lookup inserts a null entry for a new service, which is why Stop tests
    // the entries for null.
    if (cache() != nullptr) return cache();
  }
  if (creating) creating();
  tovra::Result<std::shared_ptr<dds::DDSTopic>> made = options.Engine->CreateRpcClient(service, ctx);
  if (!made) return made;
  // After shut-down began no client is kept that nobody would destroy.
  if (ctx->Done()) {
    options.Engine->DestroyRpcClient(*made);
    return tovra::Fail(ctx->Err());
  }
  std::lock_guard lock(clientsMu);
  // Looked up again instead of kept as a reference, because Stop may have cleared the map since
  // the first lookup and a reference into it would dangle.
  cache() = *made;
  return *made;
}

tovra::Status NavServer::Run() {
  tovra::Result<std::shared_ptr<dds::DDSTopic>> made =
      options.Engine->CreateCommonSubscriber(options.LocationTopic, config::Cfg()->DDS.DomainId, ctx);
  if (!made) {
    logger::Log().Infof("create nav location topic failed, err: %v", made.error());
    return tovra::Fail(made.error());
  }
  locationTopic = *made;
  relay = tovra::StartThread(ctx, options.RelayRetry, "nav location relay failed: %s",
                             [this, topic = *made](std::stop_token) { Relay(topic); });
  return {};
}

void NavServer::Relay(std::shared_ptr<dds::DDSTopic> topic) {
  // Ends on the cancellation, or when Stop closes the subscriber's queue.
  while (std::optional<std::string> text = topic->C.Pop(ctx->Token())) {
    try {
      // No command asked for this, so the event carries an empty message; the text is passed on
      // undecoded.
      Event(tovra::Value(), std::nullopt, *text);
    } catch (const std::exception& e) {
      logger::Log().Errorf("nav location relay failed: %s", std::string(e.what()));
    }
  }
  logger::Log().Infof("nav server stopped");
}

void NavServer::Stop() {
  std::vector<std::shared_ptr<dds::DDSTopic>> clients;
  {
    // The clients are collected under the lock and destroyed after it, so that no one waits for
    // clientsMu while the engine is at work.
    std::lock_guard lock(clientsMu);
    for (const auto& client : {startTopic, actionTopic}) {
      if (client != nullptr) clients.push_back(client);
    }
    for (auto& [name, client] : actionRPCTopics) {
      if (client != nullptr) clients.push_back(client);
    }
    actionRPCTopics.clear();
  }
  for (const auto& client : clients) options.Engine->DestroyRpcClient(client);
  if (locationTopic != nullptr) options.Engine->DestroyCommonSubscriber(locationTopic);
}

// ---- sequence state ----

std::optional<std::uint64_t> NavServer::markTaskSequenceStart() {
  std::lock_guard lock(taskStateMu);
  // A paused sequence still has its running bit, so it refuses a new start too.
  if ((taskState & taskStateRunning) != 0) return std::nullopt;
  taskState = taskStateRunning;
  // Counts from 1. A start gives 1, a stop moves on to 2, the next start gives 3: the first
  // sequence, still holding 1, can then neither clear the new one's state nor go on.
  return ++taskGeneration;
}

void NavServer::markTaskSequenceDone(std::uint64_t generation) {
  std::lock_guard lock(taskStateMu);
  if (generation != taskGeneration) return;
  taskState = 0;
  taskStateCond.notify_all();
}

bool NavServer::markTaskSequenceStopped() {
  std::lock_guard lock(taskStateMu);
  if ((taskState & taskStateRunning) == 0) return false;
  // Clears the paused bit as well, and the wake-up lets a paused sequence see the new generation
  // and end.
  taskState = 0;
  ++taskGeneration;
  taskStateCond.notify_all();
  return true;
}

bool NavServer::setTaskSequencePaused(bool paused) {
  std::lock_guard lock(taskStateMu);
  if ((taskState & taskStateRunning) == 0) return false;
  if (((taskState & taskStatePaused) != 0) == paused) return true;
  if (paused) {
    taskState |= taskStatePaused;
  } else {
    taskState &= static_cast<std::uint8_t>(~taskStatePaused);
    taskStateCond.notify_all();
  }
  return true;
}

bool NavServer::waitIfTaskSequencePaused(std::uint64_t generation) {
  std::unique_lock lock(taskStateMu);
  // Sleeps while the state is 1 | 2 = 3 and the generation is still the caller's. State 1 passes
  // at once with true; after a stop the generation differs and the result is false. The condition
  // is tested under the lock, so a spurious wake-up just leads back to sleep.
  taskStateCond.wait(lock, [&] {
    return generation != taskGeneration || (taskState & (taskStateRunning | taskStatePaused)) !=
                                               (taskStateRunning | taskStatePaused);
  });
  return generation == taskGeneration;
}

// ---- requests ----

app::DDSRpcRequest NavServer::Request(const std::string& service, std::string taskData) const {
  return app::DDSRpcRequest{.ClientId = kClientId,
                            .ServiceName = service,
                            .Timestamp = NowMillis(),
                            .Data = "{}",
                            .Async = false,
                            .Timeout = options.RequestTimeout.count(),
                            .TaskData = std::move(taskData)};
}

// T is NavInfo for a control request and NavItem for a point. The value is encoded twice, first to
// the TaskData text and then within the whole request.
template <class T>
tovra::Result<tovra::Value> NavServer::send(const std::shared_ptr<dds::DDSTopic>& client, const T& value) {
  auto& log = logger::Log();
  const app::DDSRpcRequest request = Request(kNavServiceName, tovra::ToString(value));
  log.Infof("send nav request: %+v", request);
  const app::DDSRpcResponse reply = options.Engine->SendRpcRequest(client, tovra::ToString(request));
  log.Infof("receive nav response: %+v", reply);
  if (!reply.Result) {
    log.Infof("send nav request failed, err: %v", reply.Message);
    return tovra::Fail(reply.Message);
  }
  return DecodeTaskResult(reply.TaskResult);
}

// ---- device actions ----

std::pair<std::vector<runningInterAction>, std::optional<tovra::Error>> NavServer::startInterActions(
    const NavItem* point) {
  auto& log = logger::Log();
  std::vector<runningInterAction> started;
  std::optional<tovra::Error> first;
  if (point == nullptr) return {started, first};
  for (const std::optional<NavActionGroup>& group : point->Actions) {
    if (!group) continue;
    // The choice is made for each group alone: one with an Interlist has its List ignored,
    // whatever other groups hold.
    for (const Action& action : !group->Interlist.empty() ? group->Interlist : group->List) {
      const std::string service = ActionService(action);
      if (service.empty()) {
        log.Infof("skip inter action without messageType: %s", tovra::ToString(action));
        continue;
      }
      if (tovra::Status sent = sendActionRPC(service, action, "inter_start"); !sent) {
        log.Infof("send inter start action rpc failed, topic=%s, payload=%s, err=%v", service, tovra::ToString(action),
                  sent.error());
        if (!first) first = sent.error();
        continue;
      }
      // Recorded after a successful reply, so a refused action is not ended later. The payload
      // stays as the command gave it, because the end operation is looked up by the unmapped start
      // operation.
      started.push_back(runningInterAction{.topicName = service, .payload = action});
    }
  }
  return {started, first};
}

std::optional<tovra::Error> NavServer::stopInterActions(const std::vector<runningInterAction>& list) {
  auto& log = logger::Log();
  std::optional<tovra::Error> first;
  for (const runningInterAction& running : list) {
    if (running.topicName.empty()) continue;
    tovra::Result<Action> end = buildInterActionEndPayload(running.topicName, running.payload);
    if (!end) {
      log.Infof("build inter end payload failed, topic=%s, payload=%s, err=%v", running.topicName,
                tovra::ToString(running.payload), end.error());
      if (!first) first = end.error();
      continue;
    }
    // To the action's own service, whatever the end payload names.
    if (tovra::Status sent = sendActionRPC(running.topicName, *end, "inter_end"); !sent) {
      log.Infof("send inter end action rpc failed, topic=%s, payload=%s, err=%v", running.topicName,
                tovra::ToString(*end), sent.error());
      if (!first) first = sent.error();
    }
  }
  return first;
}

void NavServer::publishAfterActions(const NavItem& point) {
  auto& log = logger::Log();
  for (const std::optional<NavActionGroup>& group : point.Actions) {
    if (!group) continue;
    for (const Action& action : group->Afterlist) {
      const std::string service = ActionService(action);
      if (service.empty()) {
        log.Infof("skip action without messageType: %s", tovra::ToString(action));
        continue;
      }
      if (tovra::Status sent = sendActionRPC(service, action, "after"); !sent) {
        log.Infof("send after action rpc failed, topic=%s, payload=%s, err=%v", service, tovra::ToString(action),
                  sent.error());
      }
      log.Infof("receive nav after action payload, topic=%s, payload=%s", service, tovra::ToString(action));
    }
  }
}

tovra::Status NavServer::sendActionRPC(const std::string& service, const Action& action, const std::string& phase) {
  auto& log = logger::Log();
  const std::string taskData = normalizeActionPayload(service, action);
  // The client is looked up before the text is tested, so a creation error is reported ahead of an
  // unusable payload.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> client = getOrCreateActionRPCClient(service);
  if (!client) return tovra::Fail(client.error());
  // Empty stands for missing, undecodable or empty data as well as for a blank "opt"; the log of
  // normalizeActionPayload tells some of these apart.
  if (taskData.empty()) return tovra::Fail("marshal action payload failed");
  const std::string request = tovra::ToString(Request(service, taskData));
  log.Infof("send nav action rpc, phase=%s, topic=%s, request=%s", phase, service, request);
  const app::DDSRpcResponse reply = options.Engine->SendRpcRequest(*client, request);
  log.Infof("receive nav action rpc response, phase=%s, topic=%s, response=%+v", phase, service, reply);
  if (!reply.Result) return tovra::Fail(reply.Message);
  return {};
}

tovra::Result<std::shared_ptr<dds::DDSTopic>> NavServer::getOrCreateActionRPCClient(const std::string& service) {
  auto& log = logger::Log();
  // The service name is both the cache key and the name the client is made for. The lambdas
  // capture by reference, which holds since Client calls them before it returns.
  tovra::Result<std::shared_ptr<dds::DDSTopic>> made =
      Client([&]() -> std::shared_ptr<dds::DDSTopic>& { return actionRPCTopics[service]; }, service,
             [&] { log.Infof("create action rpc client, topic=%s", service); });
  if (!made) log.Infof("create action rpc client failed, topic=%s, err=%v", service, made.error());
  return made;
}

}  // namespace nav
