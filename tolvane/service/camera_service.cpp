/*
 * Lists the camera rows and keeps the process-wide service that a setter publishes and a getter
 * hands out.
 */
#include "service/camera_service.hpp"

#include "logger/log.hpp"
#include "tovra/shared.hpp"

namespace service {
namespace {

tovra::SharedSlot<CameraService> cameraService;

}  // namespace

tovra::Result<std::vector<model::Camera>> CameraService::Find() const {
  auto rows = rep->Find<model::Camera>();
  // The failed result is still returned after logging, so a caller can tell a failure from an
  // empty table.
  if (!rows) logger::Log().Infof("%s", rows.error().Text());
  return rows;
}

std::shared_ptr<CameraService> NewCameraService(std::shared_ptr<repository::Repository> rep) {
  return std::make_shared<CameraService>(std::move(rep));
}

std::shared_ptr<CameraService> GetCameraService() { return cameraService.load(); }
void SetCameraService(std::shared_ptr<CameraService> s) { cameraService.store(std::move(s)); }

}  // namespace service
