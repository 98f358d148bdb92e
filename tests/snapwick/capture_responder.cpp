// A scripted camera service for snapwick's tests: takes the capture commands on a topic and
// answers on "cameraOpt_resp". Lines on standard output:
//   READY              its subscriber and publisher are initialised
//   COMMAND <json>     each command envelope as the library delivered it
//   SENT <0|1>         the result of each publish
//   MATCHED <ms>       its subscriber and its publisher have both been matched, at this
//                      CLOCK_MONOTONIC time in milliseconds (once)
// Usage: capture_responder <domain> <command topic> <step>...
//   early=<text>   sent once its publisher sees a subscriber, before any command
//   send=<text>    sent for the current command, every {id} replaced by its request_id
//   sleep=<ms>     a pause in the answer to the current command
//   next           the later steps answer the next command
//   echo           every command is answered with its own message (for benchmarks)
// A command without steps gets no answer. Every response is the envelope with seq 7,
// timestamp 1700000000000 and the text as its message. Ends when standard input closes (at
// most 60 s).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/quorrel_api.hpp"

namespace {

using namespace std::chrono_literals;
using quorrel_test::QuorrelApi;

std::mutex mu;
std::condition_variable changed;
int matched = 0;           // subscribers of the publisher
int publishers_seen = 0;   // publishers of the subscriber
bool told_matched = false;
std::deque<std::pair<std::string, std::string>> commands;  // request id and message, in arrival order
bool stdin_closed = false;

void Print(const std::string& line) {
  static std::mutex out_mu;
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Sink(int32_t, const char* text) {
  int before = 0;
  int after = 0;
  std::lock_guard lock(mu);
  if (const char* m = std::strstr(text, "DDS Publisher matched with subscriber, ");
      m != nullptr && std::sscanf(m, "DDS Publisher matched with subscriber, %d -> %d", &before, &after) == 2) {
    matched = after;
    changed.notify_all();
  } else if (const char* s = std::strstr(text, "DDS Subscriber matched with publisher, ");
             s != nullptr && std::sscanf(s, "DDS Subscriber matched with publisher, %d -> %d", &before, &after) == 2) {
    publishers_seen = after;
  }
  // The test compares this time with the program's earliest publishing time.
  if (!told_matched && matched > 0 && publishers_seen > 0) {
    told_matched = true;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    Print("MATCHED " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }
}

BOOL OnCommand(const DDS_CommonMessage*, const char* json, void*) {
  try {
    Print(std::string("COMMAND ") + json);
    std::string id;
    const nlohmann::json envelope = nlohmann::json::parse(json);
    const std::string message = envelope.value("message", std::string("{}"));
    const nlohmann::json task = nlohmann::json::parse(message);
    if (task.is_object() && task.contains("request_id") && task["request_id"].is_string()) {
      id = task["request_id"].get<std::string>();
    }
    std::lock_guard lock(mu);
    commands.emplace_back(id, message);
    changed.notify_all();
  } catch (const std::exception& e) {
    Print(std::string("BAD COMMAND ") + e.what());
  }
  return 1;
}

std::string WithId(std::string text, const std::string& id) {
  for (size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, id);
  return text;
}

void Send(const QuorrelApi& api, void* pub, const std::string& text) {
  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 30s, [] { return matched > 0; });
  }
  const nlohmann::json envelope = {{"timestamp", 1700000000000LL}, {"seq", 7}, {"message", text}};
  Print("SENT " + std::to_string(api.PublishCommonMessage(pub, nullptr, envelope.dump().c_str())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <domain> <command topic> <step>...\n", argv[0]);
    return 2;
  }
  const QuorrelApi& api = QuorrelApi::Get();
  api.SetLogCallback(&Sink);
  const auto domain = static_cast<uint32_t>(std::stoul(argv[1]));
  void* sub = api.CreateCommonSubscriber(argv[2], domain, &OnCommand, nullptr);
  void* pub = api.CreateCommonPublisher("cameraOpt_resp", domain);
  if (!api.InitCommonSubscriber(sub) || !api.InitCommonPublisher(pub)) {
    std::fprintf(stderr, "capture_responder: init failed\n");
    return 1;
  }
  // The answers, one list of steps per command.
  std::vector<std::string> early;
  std::vector<std::vector<std::string>> answers(1);
  bool echo = false;
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "echo") {
      echo = true;
    } else if (step.rfind("early=", 0) == 0) {
      early.push_back(step.substr(6));
    } else if (step == "next") {
      answers.emplace_back();
    } else {
      answers.back().push_back(step);
    }
  }
  std::thread([] {
    char c;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::lock_guard lock(mu);
    stdin_closed = true;
    changed.notify_all();
  }).detach();
  Print("READY");

  for (const std::string& text : early) Send(api, pub, text);
  for (std::size_t answer = 0; answer < answers.size() || echo; ++answer) {
    std::pair<std::string, std::string> command;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [] { return stdin_closed || !commands.empty(); });
      if (commands.empty()) break;
      command = commands.front();
      commands.pop_front();
    }
    const std::string& id = command.first;
    if (echo) {
      Send(api, pub, command.second);
      continue;
    }
    for (const std::string& step : answers[answer]) {
      if (step.rfind("send=", 0) == 0) {
        Send(api, pub, WithId(step.substr(5), id));
      } else if (step.rfind("sleep=", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(step.substr(6))));
      }
    }
  }
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [] { return stdin_closed; });
  }
  api.DestroyCommonSubscriber(sub);
  api.DestroyCommonPublisher(pub);
  return 0;
}
