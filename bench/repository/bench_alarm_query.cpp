// Rows per second of the alarm poller's query on an SQLite file: paging ten rows at a time by
// last id through one camera's alarms, the table opened read-only as the poller opens it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "repository/repository.hpp"
#include "service/ai_alarm_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process when the open fails, so both callers use the returned repository without a
// check.
std::shared_ptr<repository::Repository> OpenFile(const std::string& path, bool read_only) {
  config::Database conf;
  conf.Dialect = "sqlite3";
  conf.Host = path;
  conf.ReadOnly = read_only;
  auto rep = repository::Open(conf);
  if (!rep) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), rep.error().Text().c_str());
    std::exit(1);
  }
  return *rep;
}

}  // namespace

int main() {
  constexpr int kRows = 100000;
  constexpr int kCameras = 4;
  std::string dir = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so `dir` holds the real name only from here on and
  // `file` has to be built after it.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string file = dir + "/ai_alarm.db";
  {
    // The block drops the writer before the same file is opened again read-only.
    auto writer = OpenFile(file, false);
    // A single transaction around all the inserts spares SQLite a commit per row.
    if (!writer->AutoMigrate<model::AiAlarmData>() || !writer->Exec("BEGIN")) return 1;
    for (int i = 0; i < kRows; ++i) {
      // Cameras take turns: i = 0, 4, 8 go to camera 1 and i = 1, 5, 9 to camera 2, so each gets
      // 25,000 of the 100,000 rows, with snapshot times one apart from row to row.
      auto n = writer->Exec(
          "INSERT INTO ai_alarm (camera_id, alarm_type, raw_data, serial_id, camera_name, ai_data, snapshot_time, "
          "full_image, small_image, plate_image) VALUES (?, 1, '', 'S', 'cam', ?, ?, '/img/full.jpg', "
          "'/img/small.jpg', '')",
          1 + i % kCameras, R"({"label":"person","score":0.91,"box":[12,40,200,310]})", 1700000000 + i);
      if (!n) return 1;
    }
    if (!writer->Exec("COMMIT")) return 1;
  }

  service::AiAlarmService alarms(OpenFile(file, true));
  for (int round = 0; round < 3; ++round) {
    std::int64_t last = 0;
    long rows = 0;
    long queries = 0;
    auto t0 = Clock::now();
    for (;;) {
      // At ten rows a page, 25,000 rows take 2,500 full pages plus the empty one that ends the
      // loop, so 2,501 queries are counted.
      auto page = alarms.Find(2, {1}, last);
      ++queries;
      if (!page || page->empty()) break;
      rows += static_cast<long>(page->size());
      last = page->back().ID;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("round %d: %ld rows in %ld queries of %d-row table: %.0f rows/s, %.0f queries/s\n", round + 1, rows,
                queries, kRows, rows / s, queries / s);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
