/*
 * Serialises the current system reading; the send's outcome becomes the handler's status.
 */
#include "controller/system_info_controller.hpp"

#include "sys/sys.hpp"

namespace controller {

router::Status SystemInfoController::Info(router::Context& c) const { return c.JSON(200, sys::GetSysInfo()); }

}  // namespace controller
