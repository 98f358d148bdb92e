// Status of a task row.
#pragma once

#include <cstdint>

namespace app {

using TaskStatusType = std::int32_t;

// Pending is 0, so a value-initialised status reads as pending; the values run from 0 to 4 without
// gaps.
inline constexpr TaskStatusType TaskStatusPending = 0;
inline constexpr TaskStatusType TaskStatusRunning = 1;
inline constexpr TaskStatusType TaskStatusCompleted = 2;
inline constexpr TaskStatusType TaskStatusCancelled = 3;
inline constexpr TaskStatusType TaskStatusError = 4;

}  // namespace app
