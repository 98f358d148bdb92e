// The serving side of a service: takes requests and answers each one to its requester.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "rpc/service.hpp"

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

namespace rpc {

class Replier {
 public:
  ~Replier();
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

  // Takes the next request into data. RETCODE_NO_DATA when nothing is left.
  ReturnCode_t take_request(void* data, RequestInfo& info);

  // Answers the request that info describes. The reply's related sample identity is the
  // request's related identity, with the request's own writer GUID or sequence number standing
  // in for an unknown one. Waits up to the reader-match wait for the reply writer to match the
  // requester's reply reader; the reply is written either way (it stays in the writer's
  // history for a late reader).
  ReturnCode_t send_reply(void* data, const RequestInfo& info);

  dds::DataReader* get_request_datareader() const { return request_reader_; }
  dds::DataWriter* get_reply_datawriter() const { return reply_writer_; }

 private:
  friend class Service;

  // GUIDs of the reply readers the reply writer has matched.
  class MatchedReaders : public dds::DataWriterListener {
   public:
    void on_publication_matched(dds::DataWriter* writer,
                                const dds::PublicationMatchedStatus& status) override;
    // True once a reader of the participant with this GUID prefix is matched.
    bool wait_for(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix,
                  std::chrono::milliseconds timeout);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<eprosima::fastrtps::rtps::GUID_t> readers_;
  };

  Replier(dds::Publisher* publisher, dds::Subscriber* subscriber,
          std::chrono::milliseconds reader_match_wait);

  dds::Publisher* publisher_;
  dds::Subscriber* subscriber_;
  std::chrono::milliseconds reader_match_wait_;
  MatchedReaders matched_readers_;  // outlives reply_writer_, which the destructor deletes
  dds::DataReader* request_reader_ = nullptr;
  dds::DataWriter* reply_writer_ = nullptr;
};

}  // namespace rpc
