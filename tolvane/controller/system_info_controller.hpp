// GET "/web/dashboard/system/info": the robot computer's system information.
#pragma once

#include "router/context.hpp"

namespace controller {

class SystemInfoController {
 public:
  // 200 with the JSON of sys::GetSysInfo, read afresh for every request.
  router::Status Info(router::Context& c) const;
};

}  // namespace controller
