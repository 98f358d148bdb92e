// Queries of the AI alarm database's "ai_alarm" table, which another program writes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/rows.hpp"
#include "repository/repository.hpp"
#include "tovra/error.hpp"

namespace service {

class AiAlarmService {
 public:
  explicit AiAlarmService(std::shared_ptr<repository::Repository> rep) : rep(std::move(rep)) {}

  // The camera's alarms of the `alarmTypes` (at least one) above `lastId`, at most 10, oldest id
  // first. Failures are logged at information level and give no rows.
  tovra::Result<std::vector<model::AiAlarmData>> Find(std::int64_t cameraId,
                                                      const std::vector<std::int64_t>& alarmTypes,
                                                      std::int64_t lastId) const;

 private:
  std::shared_ptr<repository::Repository> rep;
};

std::shared_ptr<AiAlarmService> NewAiAlarmService(std::shared_ptr<repository::Repository> rep);

// The service the AI alarm poller made when it opened the AI alarm database; null before.
std::shared_ptr<AiAlarmService> GetAiAlarmService();
void SetAiAlarmService(std::shared_ptr<AiAlarmService> s);

}  // namespace service
