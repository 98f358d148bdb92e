// One alarm upload to the fleet platform: a multipart POST of the alarm's values and images.
#pragma once

#include <cstdint>
#include <string>

#include "tovra/context.hpp"
#include "tovra/pool.hpp"

namespace platform {

class Pulp : public tovra::Job {
 public:
  std::int64_t PulpId = 0;  // the alarm row's id, or the analysis request's time
  std::int64_t Type = 0;
  std::string Data;
  std::int64_t HappenTime = 0;
  std::string FullImage;  // image paths; empty: no such part
  std::string SmallImage;
  std::string PlateImage;
  bool RemoveFile = false;  // delete the images after the attempt, whatever its outcome
  // The agent's cancellation: the pool does not wait for a running upload at shut-down, so the
  // upload itself ends at once with it and sends nothing more.
  tovra::ContextPtr Ctx;

  // Sends the upload to `serverAddress` + `alarm.urlAddress` within `httpTimeout`. Any answer,
  // whatever its status, counts as done; the body is logged.
  tovra::Status Execute() override;
  bool Equal(const tovra::Job& other) const override;
  tovra::Status Stop() override { return {}; }
};

}  // namespace platform
