/*
 * Writes one fixed instant as RFC 3339 text under several time zones, switching the process-wide
 * TZ and restoring it afterwards.
 */
#include "sys/proc.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

TEST(RFC3339, WritesTheLocalOffsetOrZ) {
  struct Case {
    const char* zone;
    std::string want;
  };
  // St_Johns is 3:30 behind UTC: 06:07:08 becomes 02:37:08.
  const Case cases[] = {
      {"UTC", "2024-03-05T06:07:08Z"},
      {"Asia/Shanghai", "2024-03-05T14:07:08+08:00"},
      {"America/St_Johns", "2024-03-05T02:37:08-03:30"},
  };
  const char* before = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = before ? before : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(sys::RFC3339(1709618828), c.want) << c.zone;
  }
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
