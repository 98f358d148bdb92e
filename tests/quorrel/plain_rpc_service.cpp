// A robot service as another program would serve it: plain Fast DDS, one participant of the
// factory's default QoS (the transports the default profile names, shared memory included),
// one replier per service name on the library's request/reply wire. For the tests of services
// that crash and start again.
//
//   plain_rpc_service [--silent] [--handle-ms <ms>] <service>...
//
// Prints "READY" once every replier is made, then "REQUEST <service> <taskData>" for each
// request it takes. Handles each request in the reader's listener, as plain Fast DDS services
// often do (so the transport's receive thread is busy meanwhile): after <ms> (default 100) it
// answers with a reply whose taskResult is the request's taskData; with --silent it takes the
// request and answers nothing. Ends when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include "commandrpcPubSubTypes.h"
#include "peer_output.hpp"
#include "rpc/replier.hpp"
#include "rpc/service.hpp"
#include "rpc/task_qos.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;


using quorrel_test::Print;

class Served : public fdds::DataReaderListener {
 public:
  Served(std::string name, bool silent, std::chrono::milliseconds handle_time)
      : name_(std::move(name)), silent_(silent), handle_time_(handle_time) {}

  bool init(fdds::DomainParticipant* participant) {
    rpc::register_service_type(participant,
                               {fdds::TypeSupport(new TaskRequestTypePubSubType()),
                                fdds::TypeSupport(new TaskReplyTypePubSubType())},
                               name_);
    service_ = rpc::Service::create(participant, name_, name_);
    if (service_) replier_ = service_->create_replier(rpc::task_replier_qos(), std::chrono::seconds(1));
    if (!replier_ ||
        replier_->get_request_datareader()->set_listener(this) != ReturnCode_t::RETCODE_OK) {
      return false;
    }
    // A request that came before the listener (one a client wrote while the service was down)
    // raised no notification, and its client sends nothing else until it is answered. A plain
    // service gives its reader the listener as it makes it; taking here does the same.
    on_data_available(nullptr);
    return true;
  }

  void stop() {
    if (replier_) replier_->get_request_datareader()->set_listener(nullptr);
    replier_.reset();
    service_.reset();
  }

  void on_data_available(fdds::DataReader* /*reader*/) override {
    try {
      TaskRequestType request;
      rpc::RequestInfo info;
      while (replier_->take_request(&request, info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data) continue;
        Print("REQUEST " + name_ + " " + request.taskData());
        if (silent_) continue;
        std::this_thread::sleep_for(handle_time_);
        TaskReplyType reply;
        reply.taskResult(request.taskData());
        replier_->send_reply(&reply, info);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "plain_rpc_service: %s\n", e.what());
    }
  }

 private:
  std::string name_;
  bool silent_;
  std::chrono::milliseconds handle_time_;
  std::unique_ptr<rpc::Service> service_;
  std::unique_ptr<rpc::Replier> replier_;
};

}  // namespace

int main(int argc, char** argv) {
  bool silent = false;
  std::chrono::milliseconds handle_time{100};
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) {
      silent = true;
    } else if (std::strcmp(argv[i], "--handle-ms") == 0 && i + 1 < argc) {
      handle_time = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      names.emplace_back(argv[i]);
    }
  }
  if (names.empty()) return 2;

  auto* factory = fdds::DomainParticipantFactory::get_instance();
  factory->load_profiles();
  fdds::DomainParticipantQos qos;
  factory->get_default_participant_qos(qos);
  fdds::DomainParticipant* participant = factory->create_participant(0, qos);
  if (participant == nullptr) return 3;

  std::vector<std::unique_ptr<Served>> served;
  for (const std::string& name : names) {
    served.push_back(std::make_unique<Served>(name, silent, handle_time));
    if (!served.back()->init(participant)) return 3;
  }
  Print("READY");
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  for (auto& s : served) s->stop();
  factory->delete_participant(participant);
  return 0;
}
