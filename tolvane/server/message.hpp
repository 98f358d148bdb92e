// What a platform message handler implements.
#pragma once

#include <string>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace server {

class IMessage {
 public:
  virtual ~IMessage() = default;
  // `topic` is the frame's message type, `msg` its decoded "data" (null when absent). Runs on
  // the dispatcher task: every later frame waits until it returns. An error's text goes into
  // the frame's acknowledgement.
  virtual tovra::Status ProcessMessage(const std::string& topic, const tovra::Value& msg) = 0;
};

}  // namespace server
