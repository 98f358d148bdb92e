// Cases of a task that takes one turn per item (a gateway link's frame or notice task) whose
// turn throws once: the task must take the turns after it.
#pragma once

#include <cstddef>

#include <gtest/gtest.h>

#include "support/platform.hpp"

namespace support {

struct TurnCase {
  const char* name;
  const char* throws_on;  // the log line that throws the first time
  const char* failure;    // the task's failure line
  void (*provoke)(Platform& peer);
  const char* then;  // logged once more turns were taken
  std::size_t times;
};

// Frames "first" then "second" from the peer.
inline void SendFirstAndSecond(Platform& peer) {
  ASSERT_TRUE(peer.SendText("first"));
  ASSERT_TRUE(peer.SendText("second"));
}

// The peer drops the link, which then connects again.
inline void DropLink(Platform& peer) { peer.DropConnections(); }

}  // namespace support
