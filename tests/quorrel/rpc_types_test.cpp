// Wire form of the request/reply types: names, sizes and CDR bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "commandrpcPubSubTypes.h"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;
using Bytes = std::vector<uint8_t>;

// Pins the wire form of the task request and reply types as the code generated for Fast DDS writes
// and reads it. Serialize turns a sample into bytes and Deserialize turns bytes back into a
// sample, both through a payload buffer that lives only for the call. SampleRequest and
// SampleReply give the values behind the hand-written byte tables, so a change to a sample needs
// the same change in the tables. The other tests cover type names and sizes, big-endian input,
// long texts, texts holding NUL and cut payloads.
template <typename PubSub>
bool Serialize(typename PubSub::type sample, Bytes& out) {
  PubSub type;
  SerializedPayload_t payload(type.getSerializedSizeProvider(&sample)());
  if (!type.serialize(&sample, &payload)) return false;
  out.assign(payload.data, payload.data + payload.length);
  return true;
}

template <typename PubSub>
bool Deserialize(const Bytes& bytes, typename PubSub::type& sample) {
  PubSub type;
  SerializedPayload_t payload(static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), payload.data);
  // The constructor only reserves the buffer and leaves length at 0, so the number of valid bytes
  // has to be set before decoding.
  payload.length = static_cast<uint32_t>(bytes.size());
  return type.deserialize(&payload, &sample);
}

// Each byte of the timestamp differs, so a wrong byte order shows. One-letter texts take 4 + 2 = 6
// bytes, which forces padding before the next aligned member.
TaskRequestType SampleRequest() {
  TaskRequestType r;
  r.header().clientId("c");
  r.header().timestamp(0x0102030405060708ULL);
  r.header().serviceName("s");
  r.header().data("{}");
  r.header().async(true);
  r.taskData("t");
  return r;
}

TaskReplyType SampleReply() {
  TaskReplyType r;
  r.header().serverId("r");
  r.header().timestamp(5);
  r.header().error().code(-2);
  r.header().error().message("m");
  r.taskResult("x");
  return r;
}

TEST(RpcTypes, RegisteredNamesAndMaximumSizes) {
  struct Case {
    // A copy, because the type object that getName is called on is a temporary and is gone once
    // the table is built.
    std::string name;
    uint32_t max_serialized;
    const char* want_name;
    uint32_t want_size;
  };
  // The sizes count each string as 4 + 255 + 1 = 260 bytes, plus padding and the 4-byte
  // encapsulation header. ErrorInfo is 4 + 260 + 4 = 268. RequestHeader is 260, padded to 264, + 8
  // + 260 + 260 + 1 = 793, padded to 796, + 4 = 800.
  const Case cases[] = {
      {ErrorInfoPubSubType().getName(), ErrorInfoPubSubType().m_typeSize, "ErrorInfo", 268},
      {RequestHeaderPubSubType().getName(), RequestHeaderPubSubType().m_typeSize,
       "RequestHeader", 800},
      {ResponseHeaderPubSubType().getName(), ResponseHeaderPubSubType().m_typeSize,
       "ResponseHeader", 540},
      {TaskRequestTypePubSubType().getName(), TaskRequestTypePubSubType().m_typeSize,
       "TaskRequestType", 1060},
      {TaskReplyTypePubSubType().getName(), TaskReplyTypePubSubType().m_typeSize,
       "TaskReplyType", 800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, c.want_name);
    EXPECT_EQ(c.max_serialized, c.want_size) << c.want_name;
  }
  EXPECT_FALSE(TaskRequestTypePubSubType().m_isGetKeyDefined);
  EXPECT_FALSE(TaskReplyTypePubSubType().m_isGetKeyDefined);
}

TEST(RpcTypes, RequestAndReplyBytesAreLittleEndianXcdr1) {
  // Alignment counts from the end of the 4-byte header. The async flag sits at offset 31, so
  // taskData starts at 32 and needs no padding.
  const Bytes request = {
      0x00, 0x01, 0x00, 0x00,                          // CDR_LE, options
      0x02, 0x00, 0x00, 0x00, 'c',  0x00, 0x00, 0x00,  // clientId, padding to 8
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp
      0x02, 0x00, 0x00, 0x00, 's',  0x00, 0x00, 0x00,  // serviceName, padding to 4
      0x03, 0x00, 0x00, 0x00, '{',  '}',  0x00,        // data
      0x01,                                            // async
      0x02, 0x00, 0x00, 0x00, 't',  0x00,              // taskData
  };
  const Bytes reply = {
      0x00, 0x01, 0x00, 0x00,                          //
      0x02, 0x00, 0x00, 0x00, 'r',  0x00, 0x00, 0x00,  // serverId, padding to 8
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp
      0xfe, 0xff, 0xff, 0xff,                          // error.code -2
      0x02, 0x00, 0x00, 0x00, 'm',  0x00, 0x00, 0x00,  // error.message, padding to 4
      0x02, 0x00, 0x00, 0x00, 'x',  0x00,              // taskResult
  };
  Bytes got;
  ASSERT_TRUE(Serialize<TaskRequestTypePubSubType>(SampleRequest(), got));
  EXPECT_EQ(got, request);
  ASSERT_TRUE(Serialize<TaskReplyTypePubSubType>(SampleReply(), got));
  EXPECT_EQ(got, reply);

  TaskRequestType back;
  ASSERT_TRUE(Deserialize<TaskRequestTypePubSubType>(request, back));
  EXPECT_EQ(back, SampleRequest());
}

// The second header byte is 0 here and 1 in the little-endian table. The decoder must take the
// order from it and swap the numbers and text lengths.
TEST(RpcTypes, BigEndianReplyFromAPeerIsRead) {
  const Bytes reply = {
      0x00, 0x00, 0x00, 0x00,                          // CDR_BE
      0x00, 0x00, 0x00, 0x02, 'r',  0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  //
      0xff, 0xff, 0xff, 0xfe,                          //
      0x00, 0x00, 0x00, 0x02, 'm',  0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x02, 'x',  0x00,              //
  };
  TaskReplyType got;
  ASSERT_TRUE(Deserialize<TaskReplyTypePubSubType>(reply, got));
  EXPECT_EQ(got, SampleReply());
}

// The 9001 characters go far beyond the 255 counted in m_typeSize, so that figure must not act as
// a limit. The buffer is sized from the sample itself.
TEST(RpcTypes, LongTextsTravelWhole) {
  TaskRequestType request;
  request.taskData(std::string(9000, 'a') + "z");
  Bytes bytes;
  ASSERT_TRUE(Serialize<TaskRequestTypePubSubType>(request, bytes));
  TaskRequestType back;
  ASSERT_TRUE(Deserialize<TaskRequestTypePubSubType>(bytes, back));
  EXPECT_EQ(back.taskData(), request.taskData());
}

TEST(RpcTypes, TextWithNulIsRefused) {
  // The explicit length 5 keeps the characters after the NUL; without it the string would end at
  // "ab".
  const std::string with_nul("ab\0cd", 5);
  std::vector<TaskRequestType> requests(3, SampleRequest());
  requests[0].taskData(with_nul);
  requests[1].header().data(with_nul);
  requests[2].header().clientId(with_nul);
  Bytes bytes;
  for (const auto& r : requests) EXPECT_FALSE(Serialize<TaskRequestTypePubSubType>(r, bytes));

  std::vector<TaskReplyType> replies(2, SampleReply());
  replies[0].taskResult(with_nul);
  replies[1].header().error().message(with_nul);
  for (const auto& r : replies) EXPECT_FALSE(Serialize<TaskReplyTypePubSubType>(r, bytes));
}

TEST(RpcTypes, TruncatedPayloadFailsToDecode) {
  Bytes bytes;
  ASSERT_TRUE(Serialize<TaskReplyTypePubSubType>(SampleReply(), bytes));
  // The reply has 38 bytes and 35 remain, so the cut falls inside the 4-byte length of taskResult.
  bytes.resize(bytes.size() - 3);
  TaskReplyType got;
  EXPECT_FALSE(Deserialize<TaskReplyTypePubSubType>(bytes, got));
}

}  // namespace
