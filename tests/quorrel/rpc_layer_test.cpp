// The request/reply layer on the wire: how replies are addressed and filtered, and the wait for
// a requester's reply reader.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>

#include "commandrpcPubSubTypes.h"
#include "rpc/replier.hpp"
#include "rpc/requester.hpp"
#include "rpc/task_qos.hpp"
#include "rpc_raw_peer.hpp"
#include "support/dds_env.hpp"

namespace {

using namespace std::chrono_literals;
using rpctest::RawPeer;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

// One participant holding one service of the task types.
class Side {
 public:
  explicit Side(const std::string& service) {
    participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(
        0, rpc::task_participant_qos(""));
    EXPECT_NE(participant_, nullptr);
    EXPECT_EQ(rpc::register_service_type(participant_,
                                         {fdds::TypeSupport(new TaskRequestTypePubSubType()),
                                          fdds::TypeSupport(new TaskReplyTypePubSubType())},
                                         service),
              ReturnCode_t::RETCODE_OK);
    service_ = rpc::Service::create(participant_, service, service);
    EXPECT_NE(service_, nullptr);
  }
  ~Side() {
    replier.reset();
    requester.reset();
    service_.reset();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  rpc::Service& service() { return *service_; }

  std::unique_ptr<rpc::Requester> requester;
  std::unique_ptr<rpc::Replier> replier;

 private:
  fdds::DomainParticipant* participant_ = nullptr;
  std::unique_ptr<rpc::Service> service_;
};

// Takes the next request, waiting up to timeout.
bool TakeRequest(rpc::Replier& replier, TaskRequestType& request, rpc::RequestInfo& info,
                 std::chrono::seconds timeout = 5s) {
  if (!replier.get_request_datareader()->wait_for_unread_message(
          eprosima::fastrtps::Duration_t(static_cast<int32_t>(timeout.count()), 0))) {
    return false;
  }
  return replier.take_request(&request, info) == ReturnCode_t::RETCODE_OK;
}

TEST(RpcLayer, ServiceWithoutRegisteredTypesIsNotMade) {
  auto* participant = fdds::DomainParticipantFactory::get_instance()->create_participant(
      0, rpc::task_participant_qos(""));
  ASSERT_NE(participant, nullptr);
  EXPECT_EQ(rpc::Service::create(participant, "unregistered", "unregistered"), nullptr);
  EXPECT_EQ(rpc::register_service_type(participant, {}, "x"), ReturnCode_t::RETCODE_BAD_PARAMETER);
  fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
}

// A foreign requester on the plain topics "<service>_Request" / "<service>_Reply": the reply's
// related identity is the request's related identity with unknown parts taken from the
// request's own identity.
TEST(RpcLayer, ReplyIsAddressedByTheRequestIdentity) {
  const std::string name = support::UniqueDdsName("rpc_layer_addr");
  Side server(name);
  server.replier = server.service().create_replier(rpc::task_replier_qos(), 100ms);
  ASSERT_NE(server.replier, nullptr);
  RawPeer peer(name);
  ASSERT_TRUE(peer.WaitForService(5s));

  const rtps::GUID_t other(rtps::GuidPrefix_t(), rtps::EntityId_t(0x77));
  struct Case {
    const char* what;
    rtps::SampleIdentity related;  // as written by the requester
    bool want_own_identity;        // the reply names the request's own identity
  };
  rtps::SampleIdentity writer_only;
  writer_only.writer_guid(peer.writer_guid());
  rtps::SampleIdentity full;
  full.writer_guid(other);
  full.sequence_number(rtps::SequenceNumber_t(0, 77));
  const Case cases[] = {
      {"writer GUID, unknown sequence number", writer_only, true},
      {"no related identity", rtps::SampleIdentity::unknown(), true},
      {"full related identity", full, false},
  };
  for (const Case& c : cases) {
    rtps::WriteParams params;
    params.related_sample_identity(c.related);
    const rtps::SampleIdentity sent = peer.Send(c.what, params);

    TaskRequestType request;
    rpc::RequestInfo info;
    ASSERT_TRUE(TakeRequest(*server.replier, request, info)) << c.what;
    EXPECT_EQ(request.taskData(), c.what);
    EXPECT_EQ(info.sample_identity, sent) << c.what;
    TaskReplyType reply;
    reply.taskResult(c.what);
    ASSERT_EQ(server.replier->send_reply(&reply, info), ReturnCode_t::RETCODE_OK);

    auto got = peer.Take(5s);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->first.taskResult(), c.what);
    EXPECT_EQ(got->second, c.want_own_identity ? sent : full) << c.what;
  }
}

TEST(RpcLayer, RequesterTakesOnlyRepliesToItsParticipant) {
  const std::string name = support::UniqueDdsName("rpc_layer_filter");
  Side server(name);
  server.replier = server.service().create_replier(rpc::task_replier_qos(), 2000ms);
  Side a(name);
  Side b(name);
  a.requester = a.service().create_requester(rpc::task_requester_qos());
  b.requester = b.service().create_requester(rpc::task_requester_qos());
  ASSERT_TRUE(server.replier && a.requester && b.requester);

  struct Call {
    Side* side;
    const char* data;
    rpc::RequestInfo sent;
  };
  std::vector<Call> calls = {{&a, "to a", {}}, {&b, "to b", {}}};
  for (Call& c : calls) {
    TaskRequestType request;
    request.taskData(c.data);
    // The replier's request reader may not have matched yet; the writer keeps the request.
    ASSERT_EQ(c.side->requester->send_request(&request, c.sent), ReturnCode_t::RETCODE_OK);
    EXPECT_EQ(c.sent.related_sample_identity.writer_guid(),
              c.side->requester->get_request_datawriter()->guid());
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    TaskRequestType request;
    rpc::RequestInfo info;
    ASSERT_TRUE(TakeRequest(*server.replier, request, info));
    TaskReplyType reply;
    reply.taskResult(request.taskData());
    ASSERT_EQ(server.replier->send_reply(&reply, info), ReturnCode_t::RETCODE_OK);
  }
  for (Call& c : calls) {
    fdds::DataReader* reader = c.side->requester->get_reply_datareader();
    // The reader's topic is the filtered one that Fast DDS 3.2 requesters use.
    auto* topic = dynamic_cast<const fdds::ContentFilteredTopic*>(reader->get_topicdescription());
    ASSERT_NE(topic, nullptr);
    EXPECT_EQ(topic->get_name(), name + "_ReplyFiltered");
    EXPECT_EQ(topic->get_related_topic()->get_name(), name + "_Reply");
    TaskReplyType reply;
    rpc::RequestInfo info;
    ASSERT_TRUE(reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(5, 0)));
    for (int tries = 0; c.side->requester->take_reply(&reply, info) != ReturnCode_t::RETCODE_OK;
         ++tries) {
      ASSERT_LT(tries, 500) << c.data;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reply.taskResult(), c.data);
    EXPECT_EQ(info.related_sample_identity, c.sent.related_sample_identity);
    std::this_thread::sleep_for(200ms);  // the other reply would have arrived by now
    EXPECT_EQ(reader->get_unread_count(), 0u) << c.data;
  }
}

// A replier that does not filter (a foreign one writing on the plain reply topic) still reaches
// only the requester it addresses: the requester's reader applies the filter itself.
TEST(RpcLayer, RepliesOfAnUnfilteredReplierReachOnlyTheirRequester) {
  const std::string name = support::UniqueDdsName("rpc_layer_unfiltered");
  Side a(name);
  a.requester = a.service().create_requester(rpc::task_requester_qos());
  ASSERT_NE(a.requester, nullptr);
  RawPeer replier(name, false);
  replier.MakeReplyWriter();
  ASSERT_TRUE(replier.WaitForReplyReader(5s));

  rtps::SampleIdentity to_a;
  to_a.writer_guid(a.requester->get_request_datawriter()->guid());
  to_a.sequence_number(rtps::SequenceNumber_t(0, 1));
  rtps::SampleIdentity to_other = to_a;
  to_other.writer_guid(rtps::GUID_t(rtps::GuidPrefix_t(), to_a.writer_guid().entityId));
  replier.Reply("to a", to_a);
  replier.Reply("to other", to_other);

  fdds::DataReader* reader = a.requester->get_reply_datareader();
  ASSERT_TRUE(reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(5, 0)));
  std::this_thread::sleep_for(200ms);  // the other reply would have arrived by now
  EXPECT_EQ(reader->get_unread_count(), 1u);
  TaskReplyType reply;
  rpc::RequestInfo info;
  ASSERT_EQ(a.requester->take_reply(&reply, info), ReturnCode_t::RETCODE_OK);
  EXPECT_EQ(reply.taskResult(), "to a");
  EXPECT_EQ(info.related_sample_identity, to_a);
}

// A reply reader that matches only after its request arrived still gets the reply, even when
// it keeps no history (VOLATILE): the replier waits for the match before writing.
TEST(RpcLayer, ReplyWaitsForTheRequesterReaderToMatch) {
  const std::string name = support::UniqueDdsName("rpc_layer_wait");
  Side server(name);
  server.replier = server.service().create_replier(rpc::task_replier_qos(), 5000ms);
  RawPeer peer(name, false, fdds::VOLATILE_DURABILITY_QOS);
  ASSERT_TRUE(peer.WaitForService(5s));
  peer.Send("early");

  TaskRequestType request;
  rpc::RequestInfo info;
  ASSERT_TRUE(TakeRequest(*server.replier, request, info));
  auto sent = std::async(std::launch::async, [&] {
    TaskReplyType reply;
    reply.taskResult("late reader");
    return server.replier->send_reply(&reply, info);
  });
  EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);
  peer.MakeReplyReader();
  EXPECT_EQ(sent.get(), ReturnCode_t::RETCODE_OK);
  auto got = peer.Take(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.taskResult(), "late reader");
}

}  // namespace
