// Rows of the AI alarm database as the other program on the robot writes them: plain inserts
// that leave the id to the database.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "model/rows.hpp"
#include "repository/repository.hpp"

namespace fixture {

inline void InsertAlarm(repository::Repository& rep, std::int64_t camera, std::int64_t type,
                        const std::string& data = "{}") {
  auto n = rep.Exec(
      "INSERT INTO ai_alarm (camera_id, alarm_type, raw_data, serial_id, camera_name, ai_data, snapshot_time, "
      "full_image, small_image, plate_image) VALUES (?, ?, 'raw', 'S-1', 'cam', ?, 1700000000, '/img/full.jpg', "
      "'/img/small.jpg', '')",
      camera, type, data);
  ASSERT_TRUE(n) << n.error().Text();
}

inline void InsertCamera(repository::Repository& rep, const std::string& serial, const std::string& name) {
  auto n = rep.Exec("INSERT INTO camera (serial, name, enable, status, algorithm) VALUES (?, ?, 1, 0, 'yolo')",
                    serial, name);
  ASSERT_TRUE(n) << n.error().Text();
}

}  // namespace fixture
