// A second process on the C interface, for the cross-process tests. It loads the library as
// the agent does and reports on standard output, one line each:
//   LOG <level> <text>            every library log line
//   INIT <0|1>                    result of an Init
//   PUBLISHED <0|1>               result of a Publish
//   JSON <text> / RECORD <seq> <timestamp> <message>    a received common message
//   AUDIO <value0> <p1..p7> <payload hex>               a received audio message
//   DESTROYED                     the handle is gone
//   MATCHED                       the publisher sees its subscribers; it publishes once a
//                                 line ("go") comes on standard input
// Modes (argv[1]); every mode ends when its standard input closes (at most 60 s):
//   publish-common <domain> <topic> <subscribers> <item>...   items: json=<text>,
//                                  record=<seq>,<timestamp>,<text>
//   publish-audio <domain> <topic> <subscribers> <value0>,<p1>,...,<p7>,<payload>...
//                                  payload: hex bytes, or pattern:<n> for n bytes i * 31
//   subscribe-common <domain> <topic>
//   subscribe-audio <domain> <topic>
//   stream <domain> <topic>        publishes a numbered JSON message every millisecond
//   rpc-churn <domain> <service>   serves the service; 4 rounds of 12 clients made at once,
//                                  each calling 1 to 4 times and leaving; prints "CHURN
//                                  <clients made> <calls answered>" and ends (domain unused)
//   rpc-leave <domain> <service>   serves the service; 2 clients call it without a pause and
//                                  4 threads make and delete other services while 3 rounds of
//                                  16 clients (half of them of a missing service) are made, call
//                                  once and leave together; prints "LEAVE <clients made> <calls
//                                  answered> <services passed>" and ends (domain unused)
//   init <domain> <topic> [<profile file>...]   Init, then after copying each file to the
//                                  fixed QoS profile path, Init again
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorrel/quorrel_api.hpp"
#include "quorrel/peer_output.hpp"

namespace {

using quorrel_test::QuorrelApi;

std::mutex match_mutex;
std::condition_variable match_changed;
int matched = 0;

using quorrel_test::Print;

void Sink(int32_t level, const char* text) {
  Print("LOG " + std::to_string(level) + " " + text);
  int before = 0;
  int after = 0;
  if (const char* m = std::strstr(text, "DDS Publisher matched with subscriber, ");
      m != nullptr && std::sscanf(m, "DDS Publisher matched with subscriber, %d -> %d", &before,
                                  &after) == 2) {
    std::lock_guard lock(match_mutex);
    matched = after;
    match_changed.notify_all();
  }
}

bool WaitForSubscribers(int count) {
  std::unique_lock lock(match_mutex);
  return match_changed.wait_for(lock, std::chrono::seconds(30), [&] { return matched >= count; });
}

// The parent says when its readers know the writer too: a line on standard input.
void WaitForGo() {
  Print("MATCHED");
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0 && c != '\n') {
  }
}

// Blocks until the parent closes standard input.
void WaitForStdinClose() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char c;
  while (std::chrono::steady_clock::now() < deadline && read(STDIN_FILENO, &c, 1) > 0) {
  }
}

std::vector<std::string> Split(const std::string& s, char sep, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string Hex(const uint8_t* data, int32_t size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int32_t i = 0; i < size; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < s.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return bytes;
}

BOOL OnCommon(const DDS_CommonMessage* m, const char* json, void*) {
  Print(std::string("JSON ") + json);
  Print("RECORD " + std::to_string(m->seq) + " " + std::to_string(m->timestamp) + " " + m->message);
  return 1;
}

void OnAudio(const DDS_AudioMessage* m, void*) {
  std::string line = "AUDIO " + std::to_string(m->value0);
  for (uint32_t p : {m->param1, m->param2, m->param3, m->param4, m->param5, m->param6, m->param7}) {
    line += " " + std::to_string(p);
  }
  Print(line + " " + Hex(m->payload, m->payload_size));
}

int PublishCommon(const QuorrelApi& api, uint32_t domain, const char* topic, int subscribers,
                  char** items, int count) {
  void* pub = api.CreateCommonPublisher(topic, domain);
  const BOOL ok = api.InitCommonPublisher(pub);
  Print("INIT " + std::to_string(ok));
  if (ok && WaitForSubscribers(subscribers)) {
    WaitForGo();
    for (int i = 0; i < count; ++i) {
      const std::string item = items[i];
      BOOL r = 0;
      if (item.rfind("json=", 0) == 0) {
        r = api.PublishCommonMessage(pub, nullptr, item.c_str() + 5);
      } else if (item.rfind("record=", 0) == 0) {
        std::vector<std::string> f = Split(item.substr(7), ',', 3);
        DDS_CommonMessage m{std::stoull(f[1]), static_cast<uint32_t>(std::stoul(f[0])), f[2].c_str()};
        r = api.PublishCommonMessage(pub, &m, nullptr);
      }
      Print("PUBLISHED " + std::to_string(r));
    }
  }
  WaitForStdinClose();
  api.DestroyCommonPublisher(pub);
  Print("DESTROYED");
  return 0;
}

int PublishAudio(const QuorrelApi& api, uint32_t domain, const char* topic, int subscribers,
                 char** items, int count) {
  void* pub = api.CreateAudioPublisher(topic, domain);
  const BOOL ok = api.InitAudioPublisher(pub);
  Print("INIT " + std::to_string(ok));
  if (ok && WaitForSubscribers(subscribers)) {
    WaitForGo();
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> f = Split(items[i], ',', 9);
      std::vector<uint8_t> payload;
      const std::string bytes = f.size() > 8 ? f[8] : "";
      if (bytes.rfind("pattern:", 0) == 0) {
        // Too long for a command line: byte i is i * 31.
        payload.resize(std::stoul(bytes.substr(8)));
        for (size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(b * 31);
      } else {
        payload = Unhex(bytes);
      }
      DDS_AudioMessage m{};
      m.value0 = std::stoull(f[0]);
      uint32_t* params[] = {&m.param1, &m.param2, &m.param3, &m.param4, &m.param5, &m.param6, &m.param7};
      for (int p = 0; p < 7; ++p) *params[p] = static_cast<uint32_t>(std::stoul(f[1 + p]));
      m.payload = payload.data();
      m.payload_size = static_cast<int32_t>(payload.size());
      Print("PUBLISHED " + std::to_string(api.PublishAudioMessage(pub, &m)));
    }
  }
  WaitForStdinClose();
  api.DestroyAudioPublisher(pub);
  Print("DESTROYED");
  return 0;
}

int Subscribe(const QuorrelApi& api, uint32_t domain, const char* topic, bool audio) {
  void* sub = audio ? api.CreateAudioSubscriber(topic, domain, &OnAudio, nullptr)
                    : api.CreateCommonSubscriber(topic, domain, &OnCommon, nullptr);
  Print("INIT " + std::to_string(audio ? api.InitAudioSubscriber(sub) : api.InitCommonSubscriber(sub)));
  WaitForStdinClose();
  audio ? api.DestroyAudioSubscriber(sub) : api.DestroyCommonSubscriber(sub);
  Print("DESTROYED");
  return 0;
}

int Stream(const QuorrelApi& api, uint32_t domain, const char* topic) {
  void* pub = api.CreateCommonPublisher(topic, domain);
  Print("INIT " + std::to_string(api.InitCommonPublisher(pub)));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (uint32_t seq = 1; !stop; ++seq) {
      const std::string json = R"({"message":"flow","seq":)" + std::to_string(seq) + "}";
      api.PublishCommonMessage(pub, nullptr, json.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  WaitForStdinClose();
  stop = true;
  publisher.join();
  api.DestroyCommonPublisher(pub);
  Print("DESTROYED");
  return 0;
}

int Init(const QuorrelApi& api, uint32_t domain, const char* topic, char** files, int count) {
  void* pub = api.CreateCommonPublisher(topic, domain);
  Print("INIT " + std::to_string(api.InitCommonPublisher(pub)));
  for (int i = 0; i < count; ++i) {
    std::filesystem::copy_file(files[i], "/etc/morvik/dds/fastdds_qos_profiles_v3.2.xml",
                               std::filesystem::copy_options::overwrite_existing);
    Print("INIT " + std::to_string(api.InitCommonPublisher(pub)));
  }
  api.DestroyCommonPublisher(pub);
  Print("DESTROYED");
  return 0;
}

int RpcChurn(const QuorrelApi& api, const char* service_name) {
  void* service = api.CreateRpcService(service_name, nullptr, nullptr);
  if (service == nullptr) return 1;
  std::atomic<int> made{0};
  std::atomic<int> answered{0};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i) {
      callers.emplace_back([&, i] {
        void* client = api.CreateRpcClient(service_name);
        if (client == nullptr) return;
        ++made;
        for (int n = 0; n <= (i + round) % 4; ++n) {
          char* reply = api.SendRpcRequest(client, R"({"taskData":"x","timeout":3})");
          if (reply != nullptr && std::strstr(reply, R"("result":true)") != nullptr) ++answered;
          api.Free(reply);
        }
        api.DestroyRpcClient(client);
      });
    }
    for (std::thread& t : callers) t.join();
  }
  api.DestroyRpcService(service);
  Print("CHURN " + std::to_string(made.load()) + " " + std::to_string(answered.load()));
  return 0;
}

// Unlike rpc-churn, no two clients are ever made at the same moment (the library makes one
// participant at a time), yet participants keep leaving while the others still discover them:
// services made and deleted at once, clients of a service that is not there, and clients
// leaving together while the service answers two others without a pause.
int RpcLeave(const QuorrelApi& api, const char* service_name) {
  void* service = api.CreateRpcService(service_name, nullptr, nullptr);
  if (service == nullptr) return 1;
  std::atomic<int> made{0};
  std::atomic<int> answered{0};
  std::atomic<int> passing{0};
  const auto call = [&](void* client) {
    char* reply = api.SendRpcRequest(client, R"({"taskData":"x","timeout":3})");
    if (reply != nullptr && std::strstr(reply, R"("result":true)") != nullptr) ++answered;
    api.Free(reply);
  };
  std::vector<std::jthread> steady;
  for (int i = 0; i < 2; ++i) {
    steady.emplace_back([&](std::stop_token stop) {
      void* client = api.CreateRpcClient(service_name);
      if (client == nullptr) return;
      ++made;
      while (!stop.stop_requested()) call(client);
      api.DestroyRpcClient(client);
    });
  }
  std::vector<std::jthread> passers;
  for (int i = 0; i < 4; ++i) {
    passers.emplace_back([&, i](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); ++n) {
        const std::string name = std::string(service_name) + "_passing_" + std::to_string(i) +
                                 "_" + std::to_string(n);
        void* other = api.CreateRpcService(name.c_str(), nullptr, nullptr);
        if (other == nullptr) continue;
        ++passing;
        api.DestroyRpcService(other);
      }
    });
  }
  constexpr int kLeaving = 16;
  const std::string absent = std::string(service_name) + "_absent";
  for (int round = 0; round < 3; ++round) {
    std::barrier together(kLeaving);
    std::vector<std::jthread> leaving;
    for (int i = 0; i < kLeaving; ++i) {
      leaving.emplace_back([&, i] {
        // Half of them find no service: their making fails and deletes them.
        void* client = api.CreateRpcClient(i % 2 == 0 ? service_name : absent.c_str());
        if (client != nullptr) {
          ++made;
          call(client);
        }
        together.arrive_and_wait();
        if (client != nullptr) api.DestroyRpcClient(client);
      });
    }
  }
  passers.clear();
  steady.clear();
  api.DestroyRpcService(service);
  Print("LEAVE " + std::to_string(made.load()) + " " + std::to_string(answered.load()) + " " +
        std::to_string(passing.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <mode> <domain> <topic> ...\n", argv[0]);
    return 2;
  }
  const QuorrelApi& api = QuorrelApi::Get();
  api.SetLogCallback(&Sink);
  const std::string mode = argv[1];
  const auto domain = static_cast<uint32_t>(std::stoul(argv[2]));
  const char* topic = argv[3];
  try {
    if (mode == "publish-common" && argc >= 5)
      return PublishCommon(api, domain, topic, std::stoi(argv[4]), argv + 5, argc - 5);
    if (mode == "publish-audio" && argc >= 5)
      return PublishAudio(api, domain, topic, std::stoi(argv[4]), argv + 5, argc - 5);
    if (mode == "subscribe-common") return Subscribe(api, domain, topic, false);
    if (mode == "subscribe-audio") return Subscribe(api, domain, topic, true);
    if (mode == "stream") return Stream(api, domain, topic);
    if (mode == "rpc-churn") return RpcChurn(api, topic);
    if (mode == "rpc-leave") return RpcLeave(api, topic);
    if (mode == "init") return Init(api, domain, topic, argv + 4, argc - 4);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorrel_peer: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
