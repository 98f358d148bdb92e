// Round trips of request/reply clients calling services in another process through the C
// interface (JSON in, JSON out), beside plain Fast DDS write/take round trips between the same
// two processes with the same QoS and types, over UDP. The host drops the library's log lines.
//
// A single run of either moves with the load of the machine, so one caller is measured in 10
// back-to-back pairs, each taking a round trip of the C interface and one of plain Fast DDS in
// turn; each pair's ratio of median round trips is printed, then the median and quartiles of
// those ratios. Then 8 callers at once (a client and a plain pair each), first each calling a
// service of its own, then all calling one service; the latter also beside plain Fast DDS with
// that wire (one request topic, one filtered reply topic). Prints round trips per second, median
// and p99 latency of each and their ratios.
//
//   bench_rpc_roundtrip [round trips]   (default 3000: each way in a pair, and in all across
//                                        the 8 callers; the service process is this program,
//                                        started again with --serve)
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastrtps/rtps/common/WriteParams.h>

#include "DDSExport.h"
#include "commandrpcPubSubTypes.h"
#include "rpc/reply_filter.hpp"
#include "rpc/task_qos.hpp"
#include "support/child_process.hpp"
#include "support/dds_env.hpp"
#include "support/robot_peer.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kPairs = 10;
constexpr const char* kRequest =
    R"({"clientId":"tolvane","serviceName":"tolvane_nav","timestamp":1700000000123,)"
    R"("data":"{}","async":false,"taskData":"{\"x\":1.5,\"y\":-2.25,\"yaw\":0.5}","timeout":5})";

struct Api {
  decltype(&DDS_SetLogCallback) set_log;
  decltype(&DDS_Free) free_text;
  decltype(&DDS_CreateRpcClient) create_client;
  decltype(&DDS_SendRpcRequest) send;
  decltype(&DDS_DestroyRpcClient) destroy_client;
  decltype(&DDS_CreateRpcService) create_service;
  decltype(&DDS_DestroyRpcService) destroy_service;
};

template <typename F>
F Find(void* library, const char* name) {
  void* f = dlsym(library, name);
  if (f == nullptr) throw std::runtime_error(std::string("missing ") + name);
  return reinterpret_cast<F>(f);
}

Api LoadLibrary() {
  void* library = dlopen(support::QuorrelLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error(dlerror());
  Api api{Find<decltype(Api::set_log)>(library, "DDS_SetLogCallback"),
          Find<decltype(Api::free_text)>(library, "DDS_Free"),
          Find<decltype(Api::create_client)>(library, "DDS_CreateRpcClient"),
          Find<decltype(Api::send)>(library, "DDS_SendRpcRequest"),
          Find<decltype(Api::destroy_client)>(library, "DDS_DestroyRpcClient"),
          Find<decltype(Api::create_service)>(library, "DDS_CreateRpcService"),
          Find<decltype(Api::destroy_service)>(library, "DDS_DestroyRpcService")};
  // The lines are formatted as in the agent, then dropped.
  api.set_log([](int32_t, const char*) {});
  return api;
}

// Plain endpoints of one process of the comparison: writes on `out`, reads on `in`.
class PlainSide {
 public:
  // filtered: the reply filter is known, and a calling side reads the replies through it, as
  // the request/reply layer does; an echo then answers every caller on one pair of topics.
  PlainSide(const std::string& out, const std::string& in, fdds::DataReaderListener* listener,
            bool filtered = false) {
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    participant_ = factory->create_participant(0, rpc::task_participant_qos("plain"));
    if (participant_ == nullptr) throw std::runtime_error("no participant");
    fdds::TypeSupport(new TaskRequestTypePubSubType()).register_type(participant_);
    fdds::TypeSupport(new TaskReplyTypePubSubType()).register_type(participant_);
    const bool client = listener == nullptr;
    auto* out_topic = participant_->create_topic(out, client ? "TaskRequestType" : "TaskReplyType",
                                                 fdds::TOPIC_QOS_DEFAULT);
    auto* in_topic = participant_->create_topic(in, client ? "TaskReplyType" : "TaskRequestType",
                                                fdds::TOPIC_QOS_DEFAULT);
    fdds::TopicDescription* read_from = in_topic;
    if (filtered && rpc::register_reply_filter(participant_) == ReturnCode_t::RETCODE_OK &&
        client) {
      read_from = participant_->create_contentfilteredtopic(in + "Filtered", in_topic, " ", {},
                                                            rpc::kReplyFilterClass);
    }
    auto* publisher = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    auto* subscriber = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    writer = publisher->create_datawriter(out_topic, rpc::task_requester_qos().writer_qos);
    reader = subscriber->create_datareader(read_from, rpc::task_requester_qos().reader_qos,
                                           listener, fdds::StatusMask::data_available());
    if (writer == nullptr || reader == nullptr) throw std::runtime_error("no endpoints");
  }
  ~PlainSide() {
    participant_->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  bool Matched() const {
    fdds::PublicationMatchedStatus pub;
    fdds::SubscriptionMatchedStatus sub;
    writer->get_publication_matched_status(pub);
    reader->get_subscription_matched_status(sub);
    return pub.current_count > 0 && sub.current_count > 0;
  }

  fdds::DataWriter* writer = nullptr;
  fdds::DataReader* reader = nullptr;

 private:
  fdds::DomainParticipant* participant_ = nullptr;
};

// The echo of the plain comparison: answers every request at once on the listener thread.
class Echo : public fdds::DataReaderListener {
 public:
  void on_data_available(fdds::DataReader* reader) override {
    TaskRequestType request;
    fdds::SampleInfo info;
    while (reader->take_next_sample(&request, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) continue;
      TaskReplyType reply;
      reply.taskResult(request.taskData());
      eprosima::fastrtps::rtps::WriteParams params;
      params.related_sample_identity(info.sample_identity);  // addressed as a replier does
      side->writer->write(&reply, params);
    }
  }
  PlainSide* side = nullptr;
};

constexpr int kCallers = 8;

std::string Ping(const std::string& name, int caller) {
  return name + "_ping" + std::to_string(caller);
}
std::string Pong(const std::string& name, int caller) {
  return name + "_pong" + std::to_string(caller);
}

// The service of caller i when each caller has a service of its own; caller 0's is also the
// one that every caller shares.
std::string ServiceOf(const std::string& name, int caller) {
  return caller == 0 ? name : name + "_" + std::to_string(caller);
}

int Serve(const std::string& name) {
  const Api api = LoadLibrary();
  // The host takes each request's text, as the agent's services do, and answers at once.
  const DDS_RptMessageCallback host = [](const char*, void*) -> BOOL { return 1; };
  std::vector<void*> services;
  for (int i = 0; i < kCallers; ++i) {
    services.push_back(api.create_service(ServiceOf(name, i).c_str(), host, nullptr));
    if (services.back() == nullptr) return 3;
  }
  // One plain echo per caller, so that no caller sees another's replies.
  std::vector<std::unique_ptr<Echo>> echoes;
  std::vector<std::unique_ptr<PlainSide>> sides;
  for (int i = 0; i < kCallers; ++i) {
    echoes.push_back(std::make_unique<Echo>());
    sides.push_back(std::make_unique<PlainSide>(Pong(name, i), Ping(name, i), echoes.back().get()));
    echoes.back()->side = sides.back().get();
  }
  // One echo on one pair of topics answers every caller of the shared comparison.
  echoes.push_back(std::make_unique<Echo>());
  sides.push_back(std::make_unique<PlainSide>(Pong(name, kCallers), Ping(name, kCallers),
                                              echoes.back().get(), true));
  echoes.back()->side = sides.back().get();
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (void* service : services) api.destroy_service(service);
  sides.clear();
  return 0;
}

struct Figures {
  double per_second;
  double median_us;
  double p99_us;
};

// Each caller runs its round trips on a thread of its own, all at once; the figures are over
// every round trip of every caller.
Figures Measure(const char* path, int rounds, const std::vector<std::function<bool()>>& callers) {
  std::vector<std::vector<double>> per_caller(callers.size());
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (std::size_t c = 0; c < callers.size(); ++c) {
    threads.emplace_back([&, c] {
      const auto& round_trip = callers[c];
      for (int i = 0; i < kWarmUp; ++i) round_trip();
      std::vector<double>& us = per_caller[c];
      us.reserve(static_cast<std::size_t>(rounds));
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        if (!round_trip()) {
          ++failed;
          continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
    });
  }
  while (ready < static_cast<int>(callers.size())) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  // A round trip without a reply is counted, and its time-out is left out of the latencies.
  if (failed > 0) {
    std::printf("%s: %d of %zu round trips got no reply\n", path, failed.load(),
                static_cast<std::size_t>(rounds) * callers.size());
  }
  std::vector<double> us;
  for (const auto& c : per_caller) us.insert(us.end(), c.begin(), c.end());
  std::sort(us.begin(), us.end());
  return {static_cast<double>(us.size()) / total, us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Print(const char* what, const Figures& f) {
  std::printf("%-34s %10.0f round trips/s   median %8.1f us   p99 %8.1f us\n", what,
              f.per_second, f.median_us, f.p99_us);
}

void PrintRatio(const Figures& rpc, const Figures& dds) {
  std::printf("ratio (C API / plain): median %.2f, p99 %.2f, throughput %.2f\n",
              rpc.median_us / dds.median_us, rpc.p99_us / dds.p99_us,
              rpc.per_second / dds.per_second);
}

// The value at fraction q of sorted values, between neighbours.
double Quantile(const std::vector<double>& sorted, double q) {
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

// Times one round trip into us; false (and nothing kept) when it got no reply.
bool Timed(const std::function<bool()>& round_trip, std::vector<double>& us) {
  const auto t = Clock::now();
  if (!round_trip()) return false;
  us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return Quantile(values, 0.5);
}

// One caller in kPairs pairs: a pair takes rounds round trips of the C interface and as many of
// plain Fast DDS, one of each in turn, so that both see the same moments of the machine's load.
void MeasurePairs(int rounds, const std::function<bool()>& rpc,
                  const std::function<bool()>& plain) {
  for (int i = 0; i < kWarmUp; ++i) {
    rpc();
    plain();
  }
  std::printf("%d pairs of %d round trips each way between two processes over loopback, "
              "1 caller, one of each in turn\n",
              kPairs, rounds);
  std::vector<double> ratios;
  for (int pair = 1; pair <= kPairs; ++pair) {
    std::vector<double> rpc_us;
    std::vector<double> plain_us;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
      failed += Timed(rpc, rpc_us) ? 0 : 1;
      failed += Timed(plain, plain_us) ? 0 : 1;
    }
    if (rpc_us.empty() || plain_us.empty()) throw std::runtime_error("no round trip got a reply");
    const double rpc_median = Median(rpc_us);
    const double plain_median = Median(plain_us);
    ratios.push_back(rpc_median / plain_median);
    std::printf("pair %2d: C API median %7.1f us, plain %7.1f us, ratio %.2f", pair, rpc_median,
                plain_median, ratios.back());
    // A round trip without a reply is counted, and its time-out is left out of the medians.
    if (failed > 0) std::printf(" (%d round trips got no reply)", failed);
    std::printf("\n");
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio of medians (C API / plain) over %d pairs: median %.2f, quartiles %.2f-%.2f\n",
              kPairs, Quantile(ratios, 0.5), Quantile(ratios, 0.25), Quantile(ratios, 0.75));
}

// The C interface's round trip on one client.
std::function<bool()> RpcRoundTrip(const Api& api, void* client) {
  return [&api, client] {
    char* reply = api.send(client, kRequest);
    const bool ok = reply != nullptr && std::strstr(reply, "\"result\":true") != nullptr;
    api.free_text(reply);
    return ok;
  };
}

// The plain round trip on one pair of endpoints: the same request, its echo taken.
std::function<bool()> PlainRoundTrip(PlainSide& plain) {
  auto request = std::make_shared<TaskRequestType>();
  request->header().clientId("tolvane");
  request->header().serviceName("tolvane_nav");
  request->header().data("{}");
  request->taskData(R"({"x":1.5,"y":-2.25,"yaw":0.5})");
  return [&plain, request] {
    if (!plain.writer->write(request.get())) return false;
    TaskReplyType reply;
    fdds::SampleInfo info;
    while (plain.reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(5, 0))) {
      if (plain.reader->take_next_sample(&reply, &info) == ReturnCode_t::RETCODE_OK &&
          info.valid_data) {
        return true;
      }
    }
    return false;
  };
}

int Run(int rounds) {
  const Api api = LoadLibrary();
  const std::string name = support::UniqueDdsName("bench_rpc");
  support::ChildProcess server({"/proc/self/exe", "--serve", name});
  if (!server.WaitForLine([](const std::string& l) { return l == "ready"; },
                          std::chrono::seconds(20))) {
    throw std::runtime_error("the service process did not start");
  }

  // Clients made in parallel, one for each service named. With many participants about, a
  // client can miss its service in the second it looks for it; it is made again then, as the
  // agent does.
  std::vector<void*> clients;
  const auto make_clients = [&](const std::vector<std::string>& services) {
    std::vector<void*> made(services.size());
    std::vector<std::thread> creating;
    for (std::size_t i = 0; i < services.size(); ++i) {
      creating.emplace_back([&, i] {
        for (int attempt = 0; attempt < 3 && made[i] == nullptr; ++attempt) {
          made[i] = api.create_client(services[i].c_str());
        }
      });
    }
    for (std::thread& t : creating) t.join();
    std::vector<std::function<bool()>> callers;
    for (void* client : made) {
      if (client == nullptr) throw std::runtime_error("a client did not match its service");
      clients.push_back(client);
      callers.push_back(RpcRoundTrip(api, client));
    }
    return callers;
  };
  std::vector<std::unique_ptr<PlainSide>> plain;
  std::vector<std::function<bool()>> plain_callers;
  for (int i = 0; i < kCallers; ++i) {
    plain.push_back(std::make_unique<PlainSide>(Ping(name, i), Pong(name, i), nullptr));
    plain_callers.push_back(PlainRoundTrip(*plain.back()));
  }
  std::vector<std::function<bool()>> plain_shared_callers;
  for (int i = 0; i < kCallers; ++i) {
    plain.push_back(
        std::make_unique<PlainSide>(Ping(name, kCallers), Pong(name, kCallers), nullptr, true));
    plain_shared_callers.push_back(PlainRoundTrip(*plain.back()));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!std::all_of(plain.begin(), plain.end(), [](const auto& p) { return p->Matched(); })) {
    if (Clock::now() > deadline) throw std::runtime_error("plain endpoints did not match");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The two paths take turns, so that both see the same load of the machine. A service sends
  // each reply to the client it answers and a gap notice to each other client, so the shared
  // service runs last, once the clients of their own services have been measured.
  const std::vector<std::function<bool()>> rpc1 = make_clients({name});
  MeasurePairs(rounds, rpc1.front(), plain_callers.front());

  std::vector<std::string> own;
  for (int i = 1; i < kCallers; ++i) own.push_back(ServiceOf(name, i));
  std::vector<std::function<bool()>> rpc_own = make_clients(own);
  rpc_own.insert(rpc_own.begin(), rpc1.front());
  const int each = std::max(1, rounds / kCallers);
  const Figures rpc_apart = Measure("C API, 8 services", each, rpc_own);
  const Figures dds_apart = Measure("plain, 8 callers", each, plain_callers);

  std::vector<std::function<bool()>> rpc_shared =
      make_clients(std::vector<std::string>(kCallers - 1, name));
  rpc_shared.insert(rpc_shared.begin(), rpc1.front());
  const Figures rpc_together = Measure("C API, 1 service", each, rpc_shared);
  const Figures dds_together = Measure("plain, 8 callers", each, plain_callers);
  const Figures dds_shared = Measure("plain, shared topics", each, plain_shared_callers);

  for (void* client : clients) api.destroy_client(client);
  plain.clear();
  server.CloseStdin();
  server.Wait(std::chrono::seconds(10));

  std::printf("%d round trips each of %d callers at once, each calling a service of its own\n",
              each, kCallers);
  Print("request/reply through the C API", rpc_apart);
  Print("plain Fast DDS write/take", dds_apart);
  PrintRatio(rpc_apart, dds_apart);
  std::printf("%d round trips each of %d callers at once, all calling one service\n", each,
              kCallers);
  Print("request/reply through the C API", rpc_together);
  Print("plain Fast DDS write/take", dds_together);
  PrintRatio(rpc_together, dds_together);
  Print("plain, one filtered pair of topics", dds_shared);
  PrintRatio(rpc_together, dds_shared);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  support::UseLoopbackDds();
  try {
    if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
    return Run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rpc_roundtrip: %s\n", e.what());
    return 1;
  }
}
