/*
 * Finds and saves agent rows through a repository, and keeps the process-wide service that a
 * setter publishes and a getter hands out.
 */
#include "service/agent_service.hpp"

#include <string>

#include "logger/log.hpp"
#include "tovra/shared.hpp"

namespace service {
namespace {

tovra::SharedSlot<AgentService> agentService;

}  // namespace

tovra::Result<std::optional<model::Agent>> AgentService::FindByCameraId(std::int64_t cameraId) const {
  auto row = rep->Where("camera_id = ?", cameraId).FirstOrNone<model::Agent>();
  // The outer result is tested before the optional inside it, since a failed query has no optional
  // to look into. Neither case changes what the caller gets.
  if (!row) {
    logger::Log().Infof("%s", row.error().Text());
  } else if (!*row) {
    logger::Log().Infof("%s", std::string(repository::RecordNotFound));
  }
  return row;
}

tovra::Status AgentService::Save(model::Agent& row) const { return rep->Save(row); }

std::shared_ptr<AgentService> NewAgentService(std::shared_ptr<repository::Repository> rep) {
  return std::make_shared<AgentService>(std::move(rep));
}

std::shared_ptr<AgentService> GetAgentService() { return agentService.load(); }
void SetAgentService(std::shared_ptr<AgentService> s) { agentService.store(std::move(s)); }

}  // namespace service
