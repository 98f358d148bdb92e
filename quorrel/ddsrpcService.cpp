#include "ddsrpcService.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <nlohmann/json.hpp>

#include "dds_log.hpp"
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

  participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(
      0, rpc::task_participant_qos(""), nullptr, fdds::StatusMask::all());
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

  worker_ = std::thread([this] { worker_loop(); });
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
  owner->take_requests();
  {
    std::lock_guard lock(mutex_);
    --active_;
  }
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
        RequestTask task{this, std::move(handler), request, info};
        Progress replaced;
        {
          // Held from before the start until the future is stored: the task cannot mark its
          // request completed before the worker can find it. The slot is made first so that
          // nothing can fail between the start and the store.
          std::lock_guard lock(completion_mutex_);
          auto [slot, inserted] = progress_map_.try_emplace(info);
          std::packaged_task<std::optional<Reply>()> job(std::move(task));
          Progress progress = job.get_future();
          try {
            request_threads_->run([job = std::move(job)]() mutable { job(); });
          } catch (...) {
            if (inserted) progress_map_.erase(slot);
            throw;
          }
          replaced = std::exchange(slot->second, std::move(progress));
        }
        // A replaced future is released here, outside the mutex its task needs.
        replaced = Progress();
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
std::optional<typename FastDDSRPCService<Req, Rep>::Reply>
FastDDSRPCService<Req, Rep>::RequestTask::operator()() {
  const char* name = owner->service_name_.c_str();
  std::optional<Reply> reply;
  try {
    reply = handler(request);
  } catch (const std::exception& e) {
    QLOG_ERROR("%s: Handler exception (async): %s", name, e.what());
  } catch (...) {
    QLOG_ERROR("%s: Handler unknown exception (async)", name);
  }
  // Marked completed also after a failure, so that the worker drops its entry.
  try {
    {
      std::lock_guard lock(owner->completion_mutex_);
      owner->completed_requests_.insert(info);
    }
    owner->completion_cv_.notify_one();
  } catch (const std::exception& e) {
    QLOG_ERROR("%s: Handler exception (async): %s", name, e.what());
    return std::nullopt;
  }
  return reply;
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::worker_loop() {
  const char* name = service_name_.c_str();
  while (running_) {
    std::vector<std::pair<rpc::RequestInfo, std::optional<Progress>>> batch;
    {
      std::unique_lock lock(completion_mutex_);
      completion_cv_.wait(lock, [this] { return !completed_requests_.empty() || !running_; });
      if (!running_ && completed_requests_.empty()) return;
      for (const rpc::RequestInfo& key : completed_requests_) {
        auto it = progress_map_.find(key);
        if (it == progress_map_.end()) {
          batch.emplace_back(key, std::nullopt);
        } else {
          batch.emplace_back(key, std::move(it->second));
          progress_map_.erase(it);
        }
      }
      completed_requests_.clear();
    }

    for (auto& [key, progress] : batch) {
      if (!progress) {
        QLOG_WARN("%s: Completed response not found in progress map", name);
        continue;
      }
      std::optional<Reply> reply;
      try {
        reply = progress->get();
      } catch (const std::exception& e) {
        QLOG_ERROR("%s: Handler completion exception: %s", name, e.what());
        continue;
      } catch (...) {
        QLOG_ERROR("%s: Handler completion unknown exception", name);
        continue;
      }
      if (!reply) continue;  // the handler failed and said so
      int ret = 1;
      {
        std::lock_guard lock(send_mutex_);
        if (replier_) ret = static_cast<int>(replier_->send_reply(&*reply, key)());
      }
      QLOG_INFO("%s: send_reply ret=%d", name, ret);
    }
  }
}

template <typename Req, typename Rep>
void FastDDSRPCService<Req, Rep>::shutdown() {
  const char* name = service_name_.c_str();
  QLOG_INFO("shutdown FastDDSRPCService: %s", name);

  // No request is taken once the listener is detached; then the worker sends what finished.
  if (listener_) listener_->detach();
  {
    std::lock_guard lock(completion_mutex_);
    running_ = false;
  }
  completion_cv_.notify_all();
  if (worker_.joinable()) worker_.join();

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
  std::lock_guard lock(completion_mutex_);
  progress_map_.clear();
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
  const RequestHeader& header = request.header();
  const nlohmann::json text = {
      {"async", header.async()},          {"clientId", header.clientId()},
      {"data", header.data()},            {"serviceName", header.serviceName()},
      {"taskData", request.taskData()},   {"timestamp", header.timestamp()},
  };
  return text.dump();
}

TaskReplyType RobotService::handle_request(const TaskRequestType& request) {
  if (callback_ != nullptr) {
    const std::string text = request_text(request);
    callback_(text.c_str(), user_data_);
  }
  return TaskReplyType();
}
