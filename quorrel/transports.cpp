#include "transports.hpp"

#include <algorithm>
#include <memory>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

// Fast DDS 2.9 can lose a peer over shared memory for good when the peer's process is killed
// while its receive thread is busy (a service handling a request, or a subscriber a sample, in
// its listener): the peer's next instance removes the dead port and makes its own under the same
// name, but the writer keeps the removed one, whose health check only looks at waiting
// listeners, and fills it from then on. Between two processes that both have shared memory no
// other locator is tried. The library's peers are other programs that crash and restart, so its
// participants keep to the other transports the profile names.
void leave_out_shared_memory(eprosima::fastdds::dds::DomainParticipantQos& qos) {
  namespace transport = eprosima::fastdds::rtps;
  auto& settings = qos.transport();
  const auto is_shared_memory = [](const auto& descriptor) {
    return dynamic_cast<const transport::SharedMemTransportDescriptor*>(descriptor.get()) !=
           nullptr;
  };
  if (settings.use_builtin_transports) {
    // The built-in transports are shared memory and UDPv4.
    settings.use_builtin_transports = false;
    std::erase_if(settings.user_transports, is_shared_memory);
    settings.user_transports.push_back(std::make_shared<transport::UDPv4TransportDescriptor>());
  } else if (!std::all_of(settings.user_transports.begin(), settings.user_transports.end(),
                          is_shared_memory)) {
    std::erase_if(settings.user_transports, is_shared_memory);
  }
}
