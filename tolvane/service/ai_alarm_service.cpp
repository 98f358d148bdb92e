#include "service/ai_alarm_service.hpp"

#include "logger/log.hpp"
#include "tovra/shared.hpp"

namespace service {
namespace {

tovra::SharedSlot<AiAlarmService> aiAlarmService;

}  // namespace

tovra::Result<std::vector<model::AiAlarmData>> AiAlarmService::Find(std::int64_t cameraId, std::int64_t alarmType,
                                                                    std::int64_t lastId) const {
  auto rows = rep->Where("camera_id = ? AND alarm_type = ? AND id > ?", cameraId, alarmType, lastId)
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
