// The texts that DDS_SendRpcRequest returns: compact, keys in ascending order, non-ASCII as it
// is, bytes that are not UTF-8 as U+FFFD, so that a text always comes back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commandrpc.h"

// {"code","message","result","serverId","taskResult","timestamp"} of a reply; result is whether
// a reply was taken.
std::string reply_text(bool taken, const TaskReplyType& reply);

// {"code","message","result":false} of a call that sent no request.
std::string failure_text(int32_t code, std::string_view message);
