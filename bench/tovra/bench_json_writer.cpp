// The JSON writer against nlohmann's dump of the same value: a medium record and a large
// untyped tree. Google Benchmark prints the time per operation of each.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovra/json.hpp"

namespace {

// MediumRecord fills this by position, so the order of the members matters there; Fields() pairs
// each member with its JSON key.
struct Point {
  double x = 0;
  double y = 0;
  double yaw = 0;
  std::string name;
  std::vector<std::string> actions;
  static constexpr auto Fields() {
    using Self = Point;
    // `actions` is marked OmitEmpty, but each point of MediumRecord has two, so the mark drops
    // nothing in these measurements.
    return std::tuple{TOVRA_FIELD(x, "x"), TOVRA_FIELD(y, "y"), TOVRA_FIELD(yaw, "yaw"), TOVRA_FIELD(name, "name"),
                      TOVRA_FIELD(actions, "actions").OmitEmpty()};
  }
};

struct Task {
  std::string taskId;
  std::string taskOpt;
  std::int64_t timestamp = 0;
  int code = 0;
  bool loop = false;
  std::string message;
  std::map<std::string, std::string> extra;
  std::vector<Point> points;
  static constexpr auto Fields() {
    using Self = Task;
    return std::tuple{TOVRA_FIELD(taskId, "taskId"),     TOVRA_FIELD(taskOpt, "taskOpt"),
                      TOVRA_FIELD(timestamp, "timestamp"), TOVRA_FIELD(code, "code"),
                      TOVRA_FIELD(loop, "loop"),         TOVRA_FIELD(message, "message").OmitEmpty(),
                      TOVRA_FIELD(extra, "extra"),       TOVRA_FIELD(points, "points")};
  }
};

// Twenty points with two actions each; point 4, for example, has x = 5, y = -2 and the name P4.
// `extra` is a std::map, so its keys are visited as operator, shift, site whatever order they are
// listed in.
Task MediumRecord() {
  Task t{"7219826359822336", "start", 1718000000123, 0, true, "inspection <north> & yard", {}, {}};
  t.extra = {{"site", "B2"}, {"shift", "night"}, {"operator", "Ilse"}};
  for (int i = 0; i < 20; ++i) {
    t.points.push_back({i * 1.25, -i * 0.5, 0.785398, "P" + std::to_string(i), {"photo", "thermal"}});
  }
  return t;
}

// 2000 items of six keys each. The numbers are stored as doubles, even the whole ones, so the
// writers are measured on floating-point values.
tovra::Value LargeTree() {
  tovra::Value root = tovra::Value::object();
  // A reference into root, so the loop fills the tree in place.
  auto& items = root["items"] = tovra::Value::array();
  for (int i = 0; i < 2000; ++i) {
    // nlohmann reads a braced list as an object when each element is a pair that starts with a
    // string: `pose` becomes an object, while the three plain strings of `tags` become an array.
    items.push_back({{"id", static_cast<double>(i)},
                     {"name", "camera-" + std::to_string(i)},
                     {"score", i / 7.0},
                     {"enabled", i % 2 == 0},
                     {"tags", {"ptz", "ir", "zoom"}},
                     {"pose", {{"x", i * 0.1}, {"y", i * 0.2}, {"z", 1.5}}}});
  }
  root["count"] = 2000.0;
  return root;
}

// The record is built once outside the loop, so the time is that of writing the text and of
// allocating and freeing it. DoNotOptimize keeps the unused result from being removed.
void BM_RecordMarshal(benchmark::State& state) {
  Task t = MediumRecord();
  for (auto _ : state) benchmark::DoNotOptimize(tovra::Marshal(t));
}

void BM_RecordNlohmannDump(benchmark::State& state) {
  // nlohmann has no records: dump the record's tree, which holds the same content.
  tovra::Value v = *tovra::ToValue(MediumRecord());
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}

void BM_TreeMarshal(benchmark::State& state) {
  tovra::Value v = LargeTree();
  for (auto _ : state) benchmark::DoNotOptimize(tovra::Marshal(v));
}

void BM_TreeNlohmannDump(benchmark::State& state) {
  tovra::Value v = LargeTree();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}

// The text is made once, but each round reads into a new Task, so no content or capacity carries
// over. The time therefore includes constructing and destroying the record.
void BM_RecordUnmarshal(benchmark::State& state) {
  std::string text = tovra::ToString(MediumRecord());
  for (auto _ : state) {
    Task t;
    benchmark::DoNotOptimize(tovra::Unmarshal(text, t));
  }
}

BENCHMARK(BM_RecordMarshal);
BENCHMARK(BM_RecordNlohmannDump);
// The tree is far larger than the record, so its times are shown in microseconds.
BENCHMARK(BM_TreeMarshal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeNlohmannDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordUnmarshal);

}  // namespace

BENCHMARK_MAIN();
