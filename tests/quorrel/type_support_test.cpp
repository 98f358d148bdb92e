// CDR form of the message types as peers see it on the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "audio_msgPubSubTypes.h"
#include "common_msgPubSubTypes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// Checks the CDR bytes of CommonMsg and AudioMsg against hand-written tables, in both directions.
// Serialize gives the bytes, or nullopt when the type refuses the sample, and Deserialize decodes
// a byte vector into a sample. Filled and FilledLittleEndian describe the same message as object
// and as bytes, so they must change together. The last test pins the type names, maximum sizes and
// capability flags that the type objects report.
template <typename PubSubType, typename T>
std::optional<Bytes> Serialize(const T& sample) {
  PubSubType type;
  // The type support takes the sample through a non-const pointer, so it gets a copy of the const
  // argument.
  T copy = sample;
  SerializedPayload_t payload(type.getSerializedSizeProvider(&copy)());
  if (!type.serialize(&copy, &payload)) return std::nullopt;
  return Bytes(payload.data, payload.data + payload.length);
}

template <typename PubSubType, typename T>
bool Deserialize(const Bytes& bytes, T& sample) {
  PubSubType type;
  SerializedPayload_t payload(static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), payload.data);
  payload.length = static_cast<uint32_t>(bytes.size());
  return type.deserialize(&payload, &sample);
}

TEST(CommonMsgCdr, DefaultSampleIsTwentyOneBytes) {
  // 4 header bytes + 8 + 4 + 4 for the text length + 1 for the NUL = 21. The length counts the
  // NUL, so an empty text has length 1.
  const Bytes expected = {0x00, 0x01, 0x00, 0x00,                          // CDR little-endian
                          0, 0, 0, 0, 0, 0, 0, 0,                          // timestamp
                          0, 0, 0, 0,                                      // seq
                          0x01, 0x00, 0x00, 0x00, 0x00};                   // "" with its NUL
  EXPECT_EQ(Serialize<common_msgs::CommonMsgPubSubType>(common_msgs::CommonMsg{}), expected);
}

Bytes FilledLittleEndian() {
  return {0x00, 0x01, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
          0x0d, 0x0c, 0x0b, 0x0a, 0x03, 0x00, 0x00, 0x00, 'h',  'i',  0x00};
}

common_msgs::CommonMsg Filled() {
  common_msgs::CommonMsg m;
  m.timestamp(0x0102030405060708ull);
  m.seq(0x0a0b0c0du);
  m.message("hi");
  return m;
}

TEST(CommonMsgCdr, FilledSampleInHostOrder) {
  EXPECT_EQ(Serialize<common_msgs::CommonMsgPubSubType>(Filled()), FilledLittleEndian());
}

// Only the header's second byte tells the two forms apart; both must decode to the same message.
TEST(CommonMsgCdr, ReadsBothByteOrders) {
  const Bytes big_endian = {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                            0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x00, 0x03, 'h',  'i',  0x00};
  for (const Bytes& wire : {FilledLittleEndian(), big_endian}) {
    common_msgs::CommonMsg m;
    ASSERT_TRUE(Deserialize<common_msgs::CommonMsgPubSubType>(wire, m));
    EXPECT_EQ(m, Filled());
  }
}

TEST(CommonMsgCdr, TextHoldingNulIsRefused) {
  common_msgs::CommonMsg m;
  // The length 3 is given because a plain literal would end at the NUL and leave "a", which is a
  // valid text.
  m.message(std::string("a\0b", 3));
  EXPECT_EQ(Serialize<common_msgs::CommonMsgPubSubType>(m), std::nullopt);
}

TEST(CommonMsgCdr, LongTextTravelsWhole) {
  common_msgs::CommonMsg m;
  // 65536 characters exceed the type's m_typeSize of 276 many times over, so this holds only while
  // buffers are sized per sample.
  m.message(std::string(64 * 1024, 'q'));
  auto wire = Serialize<common_msgs::CommonMsgPubSubType>(m);
  ASSERT_TRUE(wire);
  common_msgs::CommonMsg back;
  ASSERT_TRUE(Deserialize<common_msgs::CommonMsgPubSubType>(*wire, back));
  EXPECT_EQ(back, m);
}

TEST(CommonMsgCdr, MalformedPayloadsFailWithoutThrowing) {
  const Bytes full = FilledLittleEndian();
  // The first case keeps 6 of the 8 timestamp bytes. The second announces 3 text bytes but holds
  // only 'h'. The third announces 0x7fffffff bytes with none behind it. Each must return false, as
  // an exception that escapes would fail the test too.
  const std::vector<Bytes> cases = {
      Bytes(full.begin(), full.begin() + 10),                  // cut inside timestamp
      Bytes(full.begin(), full.end() - 2),                     // cut inside message
      {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f},  // huge length
  };
  for (const Bytes& wire : cases) {
    common_msgs::CommonMsg m;
    EXPECT_FALSE(Deserialize<common_msgs::CommonMsgPubSubType>(wire, m));
  }
}

TEST(AudioMsgCdr, MembersAndPayloadInOrder) {
  audio_msgs::AudioMsg m;
  m.value0(1);
  m.param1(2); m.param2(3); m.param3(4); m.param4(5); m.param5(6); m.param6(7); m.param7(8);
  m.payload({0xaa, 0xbb});
  // The header and value0, which takes 8 bytes. The loop below adds param1 to param7 as 4 bytes
  // each, holding 2 to 8.
  Bytes expected = {0x00, 0x01, 0x00, 0x00, 1, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t p = 2; p <= 8; ++p) expected.insert(expected.end(), {p, 0, 0, 0});
  const Bytes payload_part = {2, 0, 0, 0, 0xaa, 0xbb};
  // Kept apart from expected, which is needed again without the payload for the empty case.
  Bytes with_payload = expected;
  with_payload.insert(with_payload.end(), payload_part.begin(), payload_part.end());
  EXPECT_EQ(Serialize<audio_msgs::AudioMsgPubSubType>(m), with_payload);

  m.payload({});
  expected.insert(expected.end(), {0, 0, 0, 0});  // count 0, no bytes
  EXPECT_EQ(Serialize<audio_msgs::AudioMsgPubSubType>(m), expected);

  audio_msgs::AudioMsg back;
  ASSERT_TRUE(Deserialize<audio_msgs::AudioMsgPubSubType>(with_payload, back));
  EXPECT_EQ(back.param7(), 8u);
  EXPECT_EQ(back.payload(), (std::vector<uint8_t>{0xaa, 0xbb}));
}

TEST(TypeSupport, NamesSizesAndCapabilities) {
  common_msgs::CommonMsgPubSubType common;
  audio_msgs::AudioMsgPubSubType audio;
  struct Case {
    eprosima::fastdds::dds::TopicDataType* type;
    const char* name;
    uint32_t max_size;
  };
  for (const Case& c : {Case{&common, "common_msgs::dds_::CommonMsg_", 276},
                        Case{&audio, "audio_msgs::dds_::AudioMsg_", 44}}) {
    SCOPED_TRACE(c.name);
    // DDS matches a writer and a reader by type name, so a changed letter would cut off peers that
    // use the old one.
    EXPECT_STREQ(c.type->getName(), c.name);
    // CommonMsg is 4 + 8 + 4 + 260 = 276, with the text counted as 255 characters. AudioMsg is 4 +
    // 8 + 28 + 4 = 44, with the payload counted as its length field alone.
    EXPECT_EQ(c.type->m_typeSize, c.max_size);
    EXPECT_FALSE(c.type->m_isGetKeyDefined);
    EXPECT_FALSE(c.type->is_bounded());
    EXPECT_FALSE(c.type->is_plain());
    EXPECT_FALSE(c.type->auto_fill_type_object());
    EXPECT_FALSE(c.type->auto_fill_type_information());
  }
}

}  // namespace
