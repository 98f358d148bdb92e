// The process-wide id node behind GenID.
#pragma once

#include <cstdint>
#include <memory>

#include "tovra/error.hpp"
#include "tovra/node.hpp"

namespace model {

// Makes the process-wide node from `newId` of section `etcd`. When not even node 0 can be made it
// writes "failed to init snowflake for distributed ID generation" on standard error and ends the
// process with status 2. Called once at start-up, right after the configuration is loaded.
void InitNode();

// The next id of the process-wide node, made first if needed; Unix nanoseconds when no node can be
// made. Safe from any thread.
std::int64_t GenID();

// A node for `newId`, or node 0 when that number is out of range.
tovra::Result<std::unique_ptr<tovra::Node>> MakeNode(std::int64_t newId);

}  // namespace model
