// The calling side of a service: writes requests and takes the replies addressed to its
// participant.
#pragma once

#include "rpc/service.hpp"

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

namespace rpc {

class Requester {
 public:
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Writes one request. On success info.related_sample_identity holds the request's own sample
  // identity, which the reply to it carries back.
  ReturnCode_t send_request(void* data, RequestInfo& info);

  // Drops every request from the writer's history: a replier that matches later (a service
  // that starts again) is sent none of them.
  void forget_requests();

  // Takes the next reply addressed to this participant into data; replies to other participants
  // and samples without data are dropped. RETCODE_NO_DATA when nothing is left.
  ReturnCode_t take_reply(void* data, RequestInfo& info);

  dds::DataWriter* get_request_datawriter() const { return request_writer_; }
  dds::DataReader* get_reply_datareader() const { return reply_reader_; }

 private:
  friend class Service;
  Requester(dds::Publisher* publisher, dds::Subscriber* subscriber);

  dds::Publisher* publisher_;
  dds::Subscriber* subscriber_;
  dds::DataWriter* request_writer_ = nullptr;
  dds::DataReader* reply_reader_ = nullptr;
};

}  // namespace rpc
