/*
 * Serves requests: one is taken from the request reader, and its RequestInfo must come back to
 * send_reply, which works out from it whom the reply is for. Before writing, send_reply blocks on
 * the set of matched readers that the listener fills from Fast DDS callbacks, so both sides share
 * that set under one mutex.
 */
#include "rpc/replier.hpp"

#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastrtps/rtps/common/WriteParams.h>

namespace rpc {

namespace rtps = eprosima::fastrtps::rtps;

void Replier::MatchedReaders::on_publication_matched(
    dds::DataWriter* /*writer*/, const dds::PublicationMatchedStatus& status) {
  const rtps::GUID_t reader = rtps::iHandle2GUID(status.last_subscription_handle);
  {
    std::lock_guard lock(mutex_);
    if (status.current_count_change > 0) {
      readers_.insert(reader);
    } else if (status.current_count_change < 0) {
      readers_.erase(reader);
    }
  }
  // Wakes all waiters, since several send_reply calls may be waiting for different prefixes.
  changed_.notify_all();
}

bool Replier::MatchedReaders::wait_for(const rtps::GuidPrefix_t& prefix,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // GUIDs sort by prefix first, and a default entity id is the lowest, so lower_bound lands on
    // the first reader with this prefix if there is one.
    auto it = readers_.lower_bound(rtps::GUID_t(prefix, rtps::EntityId_t()));
    return it != readers_.end() && it->guidPrefix == prefix;
  });
}

Replier::Replier(dds::Publisher* publisher, dds::Subscriber* subscriber,
                 std::chrono::milliseconds reader_match_wait)
    : publisher_(publisher), subscriber_(subscriber), reader_match_wait_(reader_match_wait) {}

Replier::~Replier() {
  if (reply_writer_ != nullptr) publisher_->delete_datawriter(reply_writer_);
  if (request_reader_ != nullptr) subscriber_->delete_datareader(request_reader_);
}

ReturnCode_t Replier::take_request(void* data, RequestInfo& info) {
  return request_reader_->take_next_sample(data, &info);
}

ReturnCode_t Replier::send_reply(void* data, const RequestInfo& info) {
  rtps::SampleIdentity related = info.related_sample_identity;
  // A request numbered 7 from writer W with the related identity (W, unknown) is answered as (W,
  // 7); with no related writer, its own identity is used whole.
  if (related.writer_guid() == rtps::GUID_t::unknown()) {
    related = info.sample_identity;
  } else if (related.sequence_number() == rtps::SequenceNumber_t::unknown()) {
    related.sequence_number(info.sample_identity.sequence_number());
  }
  matched_readers_.wait_for(related.writer_guid().guidPrefix, reader_match_wait_);

  rtps::WriteParams params;
  params.related_sample_identity(related);
  return reply_writer_->write(data, params) ? ReturnCode_t::RETCODE_OK
                                            : ReturnCode_t::RETCODE_ERROR;
}

}  // namespace rpc
