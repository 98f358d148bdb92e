// Queries of the agent database's "agent" table: the last alarm id taken per camera.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "model/rows.hpp"
#include "repository/repository.hpp"
#include "tovra/error.hpp"

namespace service {

class AgentService {
 public:
  explicit AgentService(std::shared_ptr<repository::Repository> rep) : rep(std::move(rep)) {}

  // The camera's row of lowest id, or none when it has no row; a failure is the error. Both a
  // failure and "record not found" for no row are logged at information level.
  tovra::Result<std::optional<model::Agent>> FindByCameraId(std::int64_t cameraId) const;
  // Inserts the row (giving it an id) or updates it.
  tovra::Status Save(model::Agent& row) const;

 private:
  std::shared_ptr<repository::Repository> rep;
};

std::shared_ptr<AgentService> NewAgentService(std::shared_ptr<repository::Repository> rep);

// The service of the agent database that InitAgent made; null before.
std::shared_ptr<AgentService> GetAgentService();
void SetAgentService(std::shared_ptr<AgentService> s);

}  // namespace service
