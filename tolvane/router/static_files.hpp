// The handler that serves a folder's files.
#pragma once

#include <filesystem>
#include <string>

#include "router/server.hpp"

namespace router {

// Serves `root`'s file named by the request path after `base` ("/"): ".." cannot leave the
// folder, a folder gives its index.html, anything else missing answers 404. A file that is there
// and cannot be opened answers 503 when descriptors or memory are short, else 500.
HandlerFunc StaticHandler(std::string base, std::filesystem::path root);

}  // namespace router
