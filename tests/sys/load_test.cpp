/*
 * Feeds literal report text to two accelerator load parsers and compares what comes back. The
 * first yields core names with percentages, or an exact error text; the second is compared through
 * the JSON form of its result, so missing lists, default values and order all show in one string.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/sys.hpp"

namespace {

using ::testing::ElementsAreArray;

TEST(NpuLoad, ParsesEveryCoreLine) {
  struct Case {
    std::string text;
    sys::NpuLoad want;
    std::string error;
  };
  // The last case uses 4294967296, which is 2^32 and so one more than 32 unsigned bits hold. One
  // bad number is expected to fail the whole call, even though Core1 before it is well formed.
  const Case cases[] = {
      {"NPU load:  Core0:  35%, Core1:  0%,\n", {{"Core0", 35}, {"Core1", 0}}, ""},
      {"Core2:\t7%", {{"Core2", 7}}, ""},
      {"Core007: 5%", {{"Core007", 5}}, ""},  // the digits as written
      {"Core0: 10%\nCore0: 20%\n", {{"Core0", 20}}, ""},  // a later line wins
      {"Core0:35%", {}, "未匹配到任何NPU Core负载数据"},  // at least one blank
      {"", {}, "未匹配到任何NPU Core负载数据"},
      {"Core1: 5% Core3: 4294967296%",
       {},
       "Core3的负载数值[4294967296]转换为整数失败：parsing \"4294967296\": value out of range"},
  };
  for (const Case& c : cases) {
    auto load = sys::parseDynamicNpuLoad(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(load) << c.text << ": " << load.error().Text();
      EXPECT_EQ(*load, c.want) << c.text;
    } else {
      ASSERT_FALSE(load) << c.text;
      EXPECT_EQ(load.error().Text(), c.error);
    }
  }
}

TEST(RgaLoad, PairsSchedulersWithTheirLoadAndListsProcesses) {
  struct Case {
    std::string text;
    std::string want;  // the JSON of the result
  };
  // Loads pair with schedulers by position: in the second case the third load has no third
  // scheduler, so it gets index 0 and an empty name. An index too large to convert becomes 0, and
  // a list without entries is null, not [].
  const Case cases[] = {
      {"scheduler[0]: rga3_core0\n  load = 7%\nprocess 1: pid = 321, name: app\n",
       R"({"schedulers":[{"index":0,"name":"rga3_core0","load":7}],"processes":[{"pid":321,"name":"app"}]})"},
      {"scheduler[0]: a\nload = 1%\nscheduler[2]: b\nload=30%\nload = 4%\n",
       R"({"schedulers":[{"index":0,"name":"a","load":1},{"index":2,"name":"b","load":30},)"
       R"({"index":0,"name":"","load":4}],"processes":null})"},
      {"scheduler[1]: rga2 load = 12%", R"({"schedulers":[{"index":1,"name":"rga2","load":12}],"processes":null})"},
      {"  process 2: pid = 5, name: my app  \r\n",
       R"({"schedulers":null,"processes":[{"pid":5,"name":"my app"}]})"},
      {"scheduler[99999999999999999999]: x\nload = 3%", R"({"schedulers":[{"index":0,"name":"x","load":3}],"processes":null})"},
      {"", R"({"schedulers":null,"processes":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tovra::ToString(sys::parseRgaLoad(c.text)), c.want) << c.text;
  }
}

}  // namespace
