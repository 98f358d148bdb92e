// The steps of NewLogger, apart so that tests can build a logger without ending the process.
#pragma once

#include <memory>
#include <string>

#include "logger/file_config.hpp"
#include "logger/log.hpp"
#include "tovra/error.hpp"

namespace logger {

// Composes the logger of a decoded file: encoder, line and error writers, then the options
// (development mode, caller, stack traces). Fails with "missing Level" or "Failed to set encoder".
tovra::Result<std::shared_ptr<Sink>> Build(const Config& config);

}  // namespace logger
