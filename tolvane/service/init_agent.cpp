#include "service/init_agent.hpp"

#include "model/rows.hpp"
#include "repository/proxy.hpp"
#include "service/agent_service.hpp"
#include "service/task_service.hpp"
#include "tovra/format.hpp"

namespace service {

void InitAgent(std::shared_ptr<repository::Repository> rep) {
  // Without its tables the alarm poller would fail on every pass; stop here instead.
  if (auto st = rep->AutoMigrate<model::Agent, model::Task>(); !st) {
    repository::ExitOnDatabaseFailure(tovra::Sprintf("Failure database migration: %s", st.error().Text()));
  }
  SetAgentService(NewAgentService(rep));
  SetTaskService(NewTaskService(rep));
}

}  // namespace service
