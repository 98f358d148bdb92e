/*
 * Writes requests and takes replies, tied together by sample identity: send_request gives back the
 * identity of the request just written, and the reply to it carries the same one, which lets the
 * caller pair them.
 */
#include "rpc/requester.hpp"

#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastrtps/rtps/common/WriteParams.h>

namespace rpc {

Requester::Requester(dds::Publisher* publisher, dds::Subscriber* subscriber)
    : publisher_(publisher), subscriber_(subscriber) {}

Requester::~Requester() {
  if (reply_reader_ != nullptr) subscriber_->delete_datareader(reply_reader_);
  if (request_writer_ != nullptr) publisher_->delete_datawriter(request_writer_);
}

ReturnCode_t Requester::send_request(void* data, RequestInfo& info) {
  eprosima::fastrtps::rtps::WriteParams params;
  params.related_sample_identity().writer_guid(request_writer_->guid());
  if (!request_writer_->write(data, params)) return ReturnCode_t::RETCODE_ERROR;
  // The write fills in the sample identity with the sequence number it assigned, so this is read
  // only after it succeeds.
  info.related_sample_identity = params.sample_identity();
  return ReturnCode_t::RETCODE_OK;
}

void Requester::forget_requests() {
  // An empty history is no failure here.
  (void)request_writer_->clear_history(nullptr);
}

ReturnCode_t Requester::take_reply(void* data, RequestInfo& info) {
  const auto& own_prefix = reply_reader_->guid().guidPrefix;
  // Each pass overwrites data and info, even for a sample that is then dropped. The loop ends with
  // a reply for this participant or with the reader's first code other than OK.
  for (;;) {
    ReturnCode_t ret = reply_reader_->take_next_sample(data, &info);
    if (ret != ReturnCode_t::RETCODE_OK) return ret;
    if (info.valid_data && info.related_sample_identity.writer_guid().guidPrefix == own_prefix) {
      return ret;
    }
  }
}

}  // namespace rpc
