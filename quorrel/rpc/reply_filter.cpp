/*
 * Decides whether a reply is meant for a reader's participant by comparing GUID prefixes.
 * Registration puts the factory into a participant under the filter's class name; a content
 * filtered topic made with that name then gets its filter from the factory, and evaluate is asked
 * about a sample and a reader. Filter and factory are static objects, since the participant keeps
 * using them after the calls here return.
 */
#include "rpc/reply_filter.hpp"

#include <cstring>

#include <fastdds/dds/topic/IContentFilter.hpp>
#include <fastdds/dds/topic/IContentFilterFactory.hpp>

namespace rpc {

namespace {

namespace dds = eprosima::fastdds::dds;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

struct ReplyFilter final : dds::IContentFilter {
  bool evaluate(const SerializedPayload& /*payload*/, const FilterSampleInfo& info,
                const GUID_t& reader) const override {
    // Fast DDS 2.9 hands the related identity over as the sample's own and leaves the related
    // one unknown; 3.2 fills the related one.
    const auto& addressed =
        info.related_sample_identity != FilterSampleInfo::SampleIdentity::unknown()
            ? info.related_sample_identity
            : info.sample_identity;
    // All endpoints of a participant share the prefix, so a request writer and the reply reader
    // beside it agree here though their entity ids differ.
    return addressed.writer_guid().guidPrefix == reader.guidPrefix;
  }
};

// The filter has no state: every reader shares one.
struct ReplyFilterFactory final : dds::IContentFilterFactory {
  ReturnCode_t create_content_filter(const char* filter_class_name, const char* /*type_name*/,
                                     const dds::TopicDataType* /*data_type*/,
                                     const char* /*filter_expression*/,
                                     const ParameterSeq& /*filter_parameters*/,
                                     dds::IContentFilter*& filter_instance) override {
    if (std::strcmp(filter_class_name, kReplyFilterClass) != 0) {
      return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    static ReplyFilter filter;
    filter_instance = &filter;
    return ReturnCode_t::RETCODE_OK;
  }

  // Frees nothing, as the filter is static; only the class name is checked.
  ReturnCode_t delete_content_filter(const char* filter_class_name,
                                     dds::IContentFilter* /*filter_instance*/) override {
    return std::strcmp(filter_class_name, kReplyFilterClass) == 0
               ? ReturnCode_t::RETCODE_OK
               : ReturnCode_t::RETCODE_BAD_PARAMETER;
  }
};

}  // namespace

ReturnCode_t register_reply_filter(dds::DomainParticipant* participant) {
  static ReplyFilterFactory factory;
  // A second service in the same participant finds the factory already there; registering the name
  // again would be refused.
  if (participant->lookup_content_filter_factory(kReplyFilterClass) != nullptr) {
    return ReturnCode_t::RETCODE_OK;
  }
  return participant->register_content_filter_factory(kReplyFilterClass, &factory);
}

}  // namespace rpc
