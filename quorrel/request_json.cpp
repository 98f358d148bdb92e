/*
 * Reads the wanted root members of the text together, then stores them field by field. Names and
 * members are paired by index, so a new key needs the same position in both.
 */
#include "request_json.hpp"

#include <iterator>
#include <string>
#include <string_view>

#include "root_members.hpp"

bool read_request(const char* text, TaskRequestType& request, int32_t& timeout_s) {
  static constexpr std::string_view kNames[] = {"clientId", "serviceName", "timestamp", "data",
                                                "async",    "taskData",    "timeout"};
  RootMember members[std::size(kNames)];
  read_root_members(text, kNames, members);
  RequestHeader& header = request.header();
  timeout_s = kDefaultTimeoutS;
  // Stops at the first member refused; fields before it may already have changed.
  return take_member(header.clientId(), members[0]) &&
         take_member(header.serviceName(), members[1]) &&
         take_member(header.timestamp(), members[2]) && take_member(header.data(), members[3]) &&
         take_member(header.async(), members[4]) && take_member(request.taskData(), members[5]) &&
         take_member(timeout_s, members[6]);
}
