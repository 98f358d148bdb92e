// The C interface: logging, release of returned texts, publishers and subscribers.
#include "DDSExport.h"

#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "audio_msgPubSubTypes.h"
#include "c_text.hpp"
#include "common_json.hpp"
#include "common_msgPubSubTypes.h"
#include "dds_log.hpp"
#include "dds_publisher.hpp"
#include "dds_subscriber.hpp"

namespace {

constexpr const char* kVersion = "1.2026.0310-unknown";
constexpr const char* kGitBranch = "unknown";
constexpr const char* kGitCommit = "unknown";

using common_msgs::CommonMsg;
using audio_msgs::AudioMsg;
using CommonPublisher = DdsPublisherImpl<CommonMsg, common_msgs::CommonMsgPubSubType>;
using AudioPublisher = DdsPublisherImpl<AudioMsg, audio_msgs::AudioMsgPubSubType>;

// The object behind a subscriber handle: turns samples into the caller's C callback.
template <typename T, typename PubSubType, typename Callback>
class SubscriberAdapter : public DdsSubscriberObserver<T> {
 public:
  // Leaves the observer null; init sets it, once the whole object, including the derived class
  // that receives the samples, has been constructed.
  SubscriberAdapter(const std::string& topic_name, uint32_t domain_id, Callback callback,
                    void* user_data)
      : impl(std::make_unique<DdsSubscriberImpl<T, PubSubType>>(topic_name, nullptr, domain_id)),
        callback(callback),
        user_data(user_data) {}

  ~SubscriberAdapter() override = default;

  // The adapter lives exactly as long as its handle, so the listener's reference to it owns
  // nothing.
  bool init() {
    // Set before the subscriber is initialised, so that the first sample already finds its
    // receiver.
    impl->set_observer(std::shared_ptr<DdsSubscriberObserver<T>>(
        this, [](DdsSubscriberObserver<T>*) {}));
    return impl->init();
  }

 protected:
  // Open to the derived classes because their destructors must reset it themselves: left to this
  // base, it would go only after the derived part had been destroyed.
  std::unique_ptr<DdsSubscriberImpl<T, PubSubType>> impl;
  Callback callback;
  // Passed back to the callback unchanged and never freed here.
  void* user_data;
};

class CommonSubscriber
    : public SubscriberAdapter<CommonMsg, common_msgs::CommonMsgPubSubType,
                               DDS_CommonMessageCallback> {
 public:
  using SubscriberAdapter::SubscriberAdapter;
  // The reader goes first, while this object is still whole: a notice in progress finishes
  // on it, and none starts afterwards.
  ~CommonSubscriber() override { impl.reset(); }

  // The record's message points into the sample, so the callback must copy what it wants to keep
  // after it returns. Its return value is ignored, and a null callback leaves just the log line.
  void on_message_received(const CommonMsg& sample) override {
    QLOG_INFO("on_message_received: %.*s", kLogTextMax, sample.message().c_str());
    if (callback == nullptr) return;
    DDS_CommonMessage record{};
    record.timestamp = sample.timestamp();
    record.seq = sample.seq();
    record.message = sample.message().c_str();
    // Keys come out in ascending order; bytes that are no UTF-8 become U+FFFD rather than
    // losing the message, which ends at its first NUL as the record's does.
    const char* text =
        common_callback_text(record.message, sample.seq(), sample.timestamp());
    (void)callback(&record, text, user_data);
  }
};

class AudioSubscriber
    : public SubscriberAdapter<AudioMsg, audio_msgs::AudioMsgPubSubType,
                               DDS_AudioMessageCallback> {
 public:
  using SubscriberAdapter::SubscriberAdapter;
  // The reader goes first, while this object is still whole: a notice in progress finishes
  // on it, and none starts afterwards.
  ~AudioSubscriber() override { impl.reset(); }

  // Copies the scalar fields but lends the payload: the pointer refers to the sample's own buffer
  // and holds for the duration of the callback. For an empty payload the receiver must go by
  // payload_size, which is 0, and not by the pointer.
  void on_message_received(const AudioMsg& sample) override {
    QLOG_INFO("on_message_received: %lu", static_cast<unsigned long>(sample.value0()));
    DDS_AudioMessage record{};
    record.value0 = sample.value0();
    record.param1 = sample.param1();
    record.param2 = sample.param2();
    record.param3 = sample.param3();
    record.param4 = sample.param4();
    record.param5 = sample.param5();
    record.param6 = sample.param6();
    record.param7 = sample.param7();
    record.payload = sample.payload().data();
    record.payload_size = static_cast<int32_t>(sample.payload().size());
    if (callback != nullptr) callback(&record, user_data);
  }
};

// The handle is the address of an Object as void*, with nothing in it to tell its type. The Init,
// Publish and Destroy functions cast it back, so they must name the same class as the Create
// function that made it. Exceptions from the constructor pass through to the callers, which turn
// them into null.
template <typename Object, typename... Args>
void* create_object(const char* topicName, Args... args) {
  if (topicName == nullptr) {
    QLOG_ERROR("topicName is NULL");
    return nullptr;
  }
  return new Object(std::string(topicName), args...);
}

}  // namespace

extern "C" {

// The sink is installed first, so the version lines below already go to it.
void DDS_SetLogCallback(DDS_LogCallback sink) {
  set_log_sink(sink);
  QLOG_INFO("Quorrel: v%s", kVersion);
  QLOG_INFO("Git branch: %s, commit: %s", kGitBranch, kGitCommit);
}

// Texts come from new_c_text.
void DDS_Free(char* text) { delete[] text; }

// Makes the object but does not initialise it; DDS_InitCommonPublisher is a separate step that can
// report failure. Null means a null topic name or an exception, which must not cross the C
// boundary. The caller owns the handle until DDS_DestroyCommonPublisher.
void* DDS_CreateCommonPublisher(const char* topicName, uint32_t domainId) {
  try {
    return create_object<CommonPublisher>(topicName, domainId);
  } catch (...) {
    return nullptr;
  }
}

// Returns 0 for a null handle, a failed init or an exception. The handle stays allocated in each
// case and still has to be destroyed.
BOOL DDS_InitCommonPublisher(void* publisher) {
  if (publisher == nullptr) {
    QLOG_ERROR("publisher is NULL");
    return 0;
  }
  try {
    return static_cast<CommonPublisher*>(publisher)->init() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Fills one sample from either of two sources and publishes it. A non-empty jMsg wins and
// commonMsg is then not looked at; a null or empty jMsg falls back to commonMsg. If neither can be
// used, nothing is published and 0 comes back.
BOOL DDS_PublishCommonMessage(void* publisher, const DDS_CommonMessage* commonMsg,
                              const char* jMsg) {
  if (publisher == nullptr) {
    QLOG_ERROR("publisher is NULL");
    return 0;
  }
  try {
    CommonMsg sample;
    if (jMsg != nullptr && jMsg[0] != '\0') {
      QLOG_INFO("json: %.*s", kLogTextMax, jMsg);
      CommonFields fields;
      bool accepted = false;
      // The inner try exists to log the parser's own message for malformed JSON. Other exceptions
      // go on to the outer handler, which logs a general error.
      try {
        accepted = read_common_fields(jMsg, fields);
      } catch (const nlohmann::json::parse_error& e) {
        QLOG_ERROR("json error: %s", e.what());
        return 0;
      }
      if (!accepted) {
        QLOG_ERROR("unknown error");
        return 0;
      }
      sample.message(std::move(fields.message));
      sample.timestamp(fields.timestamp);
      // For example, 4294967297, which is 2^32 + 1, is published as 1.
      sample.seq(static_cast<uint32_t>(fields.seq));  // its low 32 bits
    } else if (commonMsg != nullptr) {
      // Checked here because constructing a std::string from a null pointer is undefined.
      if (commonMsg->message == nullptr) {
        QLOG_ERROR("commonMsg message is NULL");
        return 0;
      }
      sample.timestamp(commonMsg->timestamp);
      sample.seq(commonMsg->seq);
      sample.message(std::string(commonMsg->message));
    } else {
      QLOG_ERROR("commonMsg and jMsg is NULL");
      return 0;
    }
    // Logs the sample and not the arguments, so both sources show the values as they are sent. The
    // precision in %.*s caps the text at kLogTextMax bytes.
    QLOG_INFO("enter publish message: %u, %lu, %.*s", sample.seq(),
              static_cast<unsigned long>(sample.timestamp()), kLogTextMax, sample.message().c_str());
    const bool ok = static_cast<CommonPublisher*>(publisher)->publish(sample);
    QLOG_INFO("leave publish message: %u, %lu, %.*s, return: %d", sample.seq(),
              static_cast<unsigned long>(sample.timestamp()), kLogTextMax, sample.message().c_str(),
              ok ? 1 : 0);
    return ok ? 1 : 0;
  } catch (...) {
    QLOG_ERROR("unknown error");
    return 0;
  }
}

// Deleting null does nothing, so a null handle also returns 1. Any other handle is dead after this
// call.
BOOL DDS_DestroyCommonPublisher(void* publisher) {
  delete static_cast<CommonPublisher*>(publisher);
  return 1;
}

// The handle is for the audio functions alone: the common ones would cast it to another class.
void* DDS_CreateAudioPublisher(const char* topicName, uint32_t domainId) {
  try {
    return create_object<AudioPublisher>(topicName, domainId);
  } catch (...) {
    return nullptr;
  }
}

BOOL DDS_InitAudioPublisher(void* publisher) {
  if (publisher == nullptr) {
    QLOG_ERROR("publisher is NULL");
    return 0;
  }
  try {
    return static_cast<AudioPublisher*>(publisher)->init() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Copies the record into a sample and publishes it. There is no JSON form here, so a null record
// is refused.
BOOL DDS_PublishAudioMessage(void* publisher, const DDS_AudioMessage* audioMsg) {
  if (publisher == nullptr) {
    QLOG_ERROR("publisher is NULL");
    return 0;
  }
  if (audioMsg == nullptr) {
    QLOG_ERROR("audioMsg is NULL");
    return 0;
  }
  // A null payload is accepted with size 0, which publishes an empty one. A negative size is
  // refused because the end of the range copied below would lie before its start.
  if (audioMsg->payload_size < 0 || (audioMsg->payload == nullptr && audioMsg->payload_size > 0)) {
    QLOG_ERROR("audioMsg payload is invalid: %d bytes", audioMsg->payload_size);
    return 0;
  }
  try {
    AudioMsg sample;
    sample.value0(audioMsg->value0);
    sample.param1(audioMsg->param1);
    sample.param2(audioMsg->param2);
    sample.param3(audioMsg->param3);
    sample.param4(audioMsg->param4);
    sample.param5(audioMsg->param5);
    sample.param6(audioMsg->param6);
    sample.param7(audioMsg->param7);
    // The bytes are copied, so the caller's buffer is not referenced by the sample. With size 0
    // the step is skipped and the sample keeps its empty payload.
    if (audioMsg->payload_size > 0) {
      sample.payload().assign(audioMsg->payload, audioMsg->payload + audioMsg->payload_size);
    }
    return static_cast<AudioPublisher*>(publisher)->publish(sample) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

BOOL DDS_DestroyAudioPublisher(void* publisher) {
  delete static_cast<AudioPublisher*>(publisher);
  return 1;
}

// The callback and userData are stored as given. A null callback is allowed and samples are then
// just logged; userData must stay valid until the subscriber is destroyed. The subscriber is set
// going by DDS_InitCommonSubscriber.
void* DDS_CreateCommonSubscriber(const char* topicName, uint32_t domainId,
                                 DDS_CommonMessageCallback callback, void* userData) {
  try {
    return create_object<CommonSubscriber>(topicName, domainId, callback, userData);
  } catch (...) {
    return nullptr;
  }
}

// Connects the adapter as observer and then initialises the subscriber, so the callback and what
// userData points to must be ready before this call.
BOOL DDS_InitCommonSubscriber(void* subscriber) {
  if (subscriber == nullptr) {
    QLOG_ERROR("subscriber is NULL");
    return 0;
  }
  try {
    return static_cast<CommonSubscriber*>(subscriber)->init() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The destructor removes the reader before the rest of the object, so once this returns the
// callback no longer runs and what userData points to may be released.
BOOL DDS_DestroyCommonSubscriber(void* subscriber) {
  delete static_cast<CommonSubscriber*>(subscriber);
  return 1;
}

// As for common messages, but the callback takes the record and userData without a JSON text.
void* DDS_CreateAudioSubscriber(const char* topicName, uint32_t domainId,
                                DDS_AudioMessageCallback callback, void* userData) {
  try {
    return create_object<AudioSubscriber>(topicName, domainId, callback, userData);
  } catch (...) {
    return nullptr;
  }
}

BOOL DDS_InitAudioSubscriber(void* subscriber) {
  if (subscriber == nullptr) {
    QLOG_ERROR("subscriber is NULL");
    return 0;
  }
  try {
    return static_cast<AudioSubscriber*>(subscriber)->init() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The cast to AudioSubscriber selects the destructor that stops the audio reader first; null is
// accepted and returns 1.
BOOL DDS_DestroyAudioSubscriber(void* subscriber) {
  delete static_cast<AudioSubscriber*>(subscriber);
  return 1;
}

}  // extern "C"
