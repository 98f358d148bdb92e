#include "ddsrpcService.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "dds_log.hpp"
#include "dds_participant.hpp"
#include "json_text.hpp"
#include "rpc/task_qos.hpp"

namespace fdds = eprosima::fastdds::dds;

template <typename Req, typename Rep>
FastDDSRPCService<Req, Rep>::FastDDSRPCService(Handler handler,
                                               std::chrono::milliseconds reader_match_wait)
    : request_threads_(std::make_unique<RequestThreads>()),
      handler_(std::move(handler)),
      reader_match_wait_(reader_match_wait) {}

template <typename Req, typename Rep>
FastDDSRPCService<Req, Rep>::~FastDDSRPCService() {
  shutdown();
}

template <typename Req, typename Rep>
bool FastDDSRPCService<Req, Rep>::init(const std::string& service_name) {
  service_name_ = service_name;
  const char* name = service_name_.c_str();
  QLOG_INFO("init rpc service: %s", name);

  participant_ = create_domain_participant(0, rpc::task_participant_qos(""));
  if (participant_ == nullptr) {
    QLOG_ERROR("Failed to create participant: %s", name);
    return false;
  }
  if (rpc::register_service_type(participant_,
                                 {fdds::TypeSupport(new Req()), fdds::TypeSupport(new Rep())},
                                 service_name_) != ReturnCode_t::RETCODE_OK) {
    QLOG_ERROR("Failed to register service type: %s", name);
    return false;
  }
  service_ = rpc::Service::create(participant_, service_name_, service_name_);
  if (!service_) {
    QLOG_ERROR("Failed to create service: %s", name);
    return false;
  }
  QLOG_INFO("service_name: %s", service_->service_name().c_str());

  QLOG_INFO("create_service_replier: %s", name);
  replier_ = service_->create_replier(rpc::task_replier_qos(), reader_match_wait_);
  if (!replier_) {
    QLOG_ERROR("Failed to create replier: %s", name);
    return false;
  }
  QLOG_INFO("replier_ initialized: %s", name);

  listener_ = std::make_shared<ReaderListener>(this);
  // Requests that came before the listener was installed raise no new notification. Nothing
  // can detach the listener while init runs.
  take_requests();
  QLOG_INFO("FastDDSRPCService initialized: %s", name);
  return true;
}

template <typename Req, typename Rep>
FastDDSRPCService<Req, Rep>::ReaderListener::ReaderListener(FastDDSRPCService* owner)
    : owner_(owner) {
  owner->replier_->get_request_datareader()->set_listener(this, fdds::StatusMask::all());
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::ReaderListener::detach() {
  std::unique_lock lock(mutex_);
  owner_ = nullptr;
  idle_.wait(lock, [this] { return active_ == 0; });
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::ReaderListener::on_data_available(fdds::DataReader* /*reader*/) {
  // Fast DDS calls in holding the reader's lock, which every take needs again: the mutex is
  // held only to count the callback in and out, never around a take.
  FastDDSRPCService* owner = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (owner_ == nullptr) return;
    owner = owner_;
    ++active_;
  }
  // The thread for the first request wakes while it is taken: the waking costs more than the
  // take, and the reply waits for both.
  owner->request_threads_->wake_ahead();
  owner->take_requests();
  owner->request_threads_->end_wake_ahead();
  // Woken under the mutex: once detach sees no callback in progress the listener may go.
  std::lock_guard lock(mutex_);
  --active_;
  idle_.notify_all();
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::take_requests() {
  // Logged as the DDS callback that it serves.
  static constexpr const char* kOnData = "on_data_available";
  try {
    const char* name = service_name_.c_str();
    for (;;) {
      Request request;
      rpc::RequestInfo info;
      if (replier_->take_request(&request, info) != ReturnCode_t::RETCODE_OK) break;
      if (!info.valid_data) continue;
      QLOG_AS(kLogInfo, kOnData, "%s: Received request", name);
      try {
        Handler handler;
        {
          std::lock_guard lock(handler_mutex_);
          handler = handler_;
        }
        request_threads_->run(RequestTask{this, std::move(handler), std::move(request), info});
        QLOG_AS(kLogInfo, kOnData, "%s: Handler scheduled", name);
      } catch (const std::exception& e) {
        QLOG_AS(kLogError, kOnData, "%s: std::async launch failed: %s", name, e.what());
      } catch (...) {
        QLOG_AS(kLogError, kOnData, "%s: std::async launch unknown failure", name);
      }
    }
  } catch (...) {
    // Nothing may leave a DDS callback.
  }
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::RequestTask::operator()() {
  const char* name = owner->service_name_.c_str();
  std::optional<Reply> reply;
  try {
    reply = handler(request);
  } catch (const std::exception& e) {
    QLOG_ERROR("%s: Handler exception (async): %s", name, e.what());
  } catch (...) {
    QLOG_ERROR("%s: Handler unknown exception (async)", name);
  }
  if (!reply) return;  // no reply for a failed handler
  try {
    owner->complete(info, std::move(*reply));
  } catch (const std::exception& e) {
    QLOG_ERROR("%s: Handler exception (async): %s", name, e.what());
  } catch (...) {
    QLOG_ERROR("%s: Handler unknown exception (async)", name);
  }
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::complete(const rpc::RequestInfo& info, Reply reply) {
  std::unique_lock lock(completion_mutex_);
  if (!running_) return;  // shutting down: handlers still running send nothing
  completed_requests_.emplace_back(info, std::move(reply));
  // One thread sends at a time, in completion order: the one sending now takes this reply
  // after those before it; otherwise this thread sends, with no hop to another thread.
  if (sending_) return;
  sending_ = true;
  while (!completed_requests_.empty()) {
    Completed next = std::move(completed_requests_.front());
    completed_requests_.pop_front();
    lock.unlock();
    send(next);
    lock.lock();
  }
  sending_ = false;
  lock.unlock();
  completion_cv_.notify_all();
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::send(Completed& completed) noexcept {
  // Logged under the name that the replies' log lines have always had.
  static constexpr const char* kSender = "worker_loop";
  const char* name = service_name_.c_str();
  int ret = 1;
  try {
    std::lock_guard lock(send_mutex_);
    if (replier_) ret = static_cast<int>(replier_->send_reply(&completed.second, completed.first)());
  } catch (...) {
    ret = 1;  // DDS_RETCODE_ERROR: the reply is lost like any failed write
  }
  QLOG_AS(kLogInfo, kSender, "%s: send_reply ret=%d", name, ret);
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::shutdown() {
  const char* name = service_name_.c_str();
  QLOG_INFO("shutdown FastDDSRPCService: %s", name);

  // No request is taken once the listener is detached; replies already finished go out
  // before the replier goes.
  if (listener_) listener_->detach();
  {
    std::unique_lock lock(completion_mutex_);
    running_ = false;
    completion_cv_.wait(lock, [this] { return !sending_; });
  }

  if (replier_) {
    QLOG_INFO("delete_service_replier: %s", name);
    replier_.reset();  // deletes the request reader before the listener goes
  }
  listener_.reset();
  service_.reset();
  if (participant_ != nullptr) {
    if (fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_) !=
        ReturnCode_t::RETCODE_OK) {
      QLOG_ERROR("Failed to delete participant: %s", name);
    }
    participant_ = nullptr;
  }

  // Handlers still running finish here; their replies are not sent.
  request_threads_.reset();
}

template class FastDDSRPCService<TaskRequestTypePubSubType, TaskReplyTypePubSubType>;

RobotService::RobotService(DDS_RptMessageCallback callback, void* user_data)
    : callback_(callback), user_data_(user_data) {}

RobotService::~RobotService() { service_.reset(); }

bool RobotService::init(const std::string& service_name) {
  auto handler = [this](const TaskRequestType& request) { return handle_request(request); };
  service_ = std::make_unique<TaskService>(handler);
  return service_->init(service_name);
}

std::string RobotService::request_text(const TaskRequestType& request) {
  constexpr auto kStrict = nlohmann::json::error_handler_t::strict;
  const RequestHeader& header = request.header();
  std::string text;
  // The keys, the numbers and the quotes take less than this.
  text.reserve(128 + header.clientId().size() + header.data().size() +
               header.serviceName().size() + request.taskData().size());
  text = header.async() ? R"({"async":true,"clientId":)" : R"({"async":false,"clientId":)";
  append_json_string(text, header.clientId(), kStrict);
  text += R"(,"data":)";
  append_json_string(text, header.data(), kStrict);
  text += R"(,"serviceName":)";
  append_json_string(text, header.serviceName(), kStrict);
  text += R"(,"taskData":)";
  append_json_string(text, request.taskData(), kStrict);
  text += R"(,"timestamp":)";
  append_json_number(text, header.timestamp());
  text += '}';
  return text;
}

TaskReplyType RobotService::handle_request(const TaskRequestType& request) {
  if (callback_ != nullptr) {
    const std::string text = request_text(request);
    callback_(text.c_str(), user_data_);
  }
  return TaskReplyType();
}
