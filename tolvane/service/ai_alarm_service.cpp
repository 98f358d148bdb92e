/*
 * Fetches a camera's next alarms in small batches and keeps the process-wide service that a setter
 * publishes and a getter hands out.
 */
#include "service/ai_alarm_service.hpp"

#include <string>

#include "logger/log.hpp"
#include "tovra/shared.hpp"

namespace service {
namespace {

tovra::SharedSlot<AiAlarmService> aiAlarmService;

}  // namespace

tovra::Result<std::vector<model::AiAlarmData>> AiAlarmService::Find(std::int64_t cameraId,
                                                                    const std::vector<std::int64_t>& alarmTypes,
                                                                    std::int64_t lastId) const {
  // Values bind by position, so they follow the question marks: camera, types, last id. Camera 7,
  // types 2 and 5 and last id 40 give 7, 2, 5, 40.
  std::vector<repository::Value> values{cameraId};
  values.insert(values.end(), alarmTypes.begin(), alarmTypes.end());
  values.emplace_back(lastId);
  const std::string condition =
      "camera_id = ? AND alarm_type IN (" + repository::ListPlaceholders(alarmTypes.size()) + ") AND id > ?";
  auto rows = rep->WhereValues(condition, std::move(values))
                  .Order("id asc")
                  .Limit(10)
                  .Find<model::AiAlarmData>();
  if (!rows) logger::Log().Infof("%s", rows.error().Text());
  return rows;
}

std::shared_ptr<AiAlarmService> NewAiAlarmService(std::shared_ptr<repository::Repository> rep) {
  return std::make_shared<AiAlarmService>(std::move(rep));
}

std::shared_ptr<AiAlarmService> GetAiAlarmService() { return aiAlarmService.load(); }
void SetAiAlarmService(std::shared_ptr<AiAlarmService> s) { aiAlarmService.store(std::move(s)); }

}  // namespace service
