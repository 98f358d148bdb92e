// Queries of the AI alarm database's "camera" table, which another program writes.
#pragma once

#include <memory>
#include <vector>

#include "model/rows.hpp"
#include "repository/repository.hpp"
#include "tovra/error.hpp"

namespace service {

class CameraService {
 public:
  explicit CameraService(std::shared_ptr<repository::Repository> rep) : rep(std::move(rep)) {}

  // Every camera row, in the database's own order. Failures are logged at information level and
  // give no rows.
  tovra::Result<std::vector<model::Camera>> Find() const;

 private:
  std::shared_ptr<repository::Repository> rep;
};

std::shared_ptr<CameraService> NewCameraService(std::shared_ptr<repository::Repository> rep);

// The service the AI alarm poller made when it opened the AI alarm database; null before.
std::shared_ptr<CameraService> GetCameraService();
void SetCameraService(std::shared_ptr<CameraService> s);

}  // namespace service
