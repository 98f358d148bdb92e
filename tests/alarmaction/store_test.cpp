// The strategy store on real files: the file form byte for byte, loading and its failures,
// and what a failed write leaves behind.
#include "alarmaction/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using alarmaction::ActionItem;
using alarmaction::Strategy;
using alarmaction::StrategyStore;
using ::testing::MatchesRegex;

// The exact bytes of a store without strategies: an indent of two spaces and no newline at the
// end.
constexpr const char* kEmptyFile = "{\n  \"version\": 1,\n  \"strategies\": []\n}";

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared. Links and folders are listed too, which lets a test see leftovers of any kind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Passes the store's checks with an id, one action and a messageType that is not blank. Timeout
// and Enabled stay unset.
Strategy Simple(const std::string& id, std::int64_t type = 5) {
  return {.StrategyName = "n", .StrategyId = id,
          .TriggerAction = {{.MessageType = "light", .Type = type, .Data = tovra::Value::object()}}};
}

// Both starts must end in the same file. In the missing case the folder "sub" does not exist
// either, so Load has to create it as well.
TEST(StrategyStoreTest, MissingOrEmptyFileIsCreatedEmpty) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "empty file" : "missing file");
    support::TempDir dir;
    const auto path = dir / "sub" / "alarm_strategies.json";
    if (present) {
      std::filesystem::create_directories(path.parent_path());
      dir.Write("sub/alarm_strategies.json", "");
    }
    StrategyStore store(path.string());
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(support::ReadFile(path), kEmptyFile);
    EXPECT_TRUE(store.GetAllStrategies().empty());
    EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"alarm_strategies.json"});  // no temporary file left
    // The umask can only be read by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The file gets 0644 less the bits of the mask: 0022 leaves 0644, while 0077 leaves 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644 & ~mask));
  }
}

TEST(StrategyStoreTest, WritesEveryMemberInFileOrder) {
  support::TempDir dir;
  const auto path = dir / "alarm_strategies.json";
  StrategyStore store(path.string());
  ASSERT_TRUE(store.Load());
  // Each action covers other rules. Names, ids, types and opt are trimmed, and opt is put in lower
  // case. A Timeout of 0 and an unset Enabled are left out of the file, but -1 and false are
  // written. Data that is not set becomes null. The literal 9007199254740993.0 has no exact double
  // and rounds to 9007199254740992, which is written without a fraction.
  Strategy s{.StrategyName = "  Fire  ",
             .StrategyId = " s1 ",
             .TriggerAction = {
                 {.MessageType = " light ", .Opt = " START ", .Type = 5,
                  .Data = tovra::Value::parse(R"({"z":1,"a":{"y":[1,2.5],"b":"<&>"}})"), .Timeout = 0},
                 {.MessageType = "horn", .Type = 7, .Timeout = 30, .Enabled = false},
                 {.MessageType = "ptz", .Type = 7, .Data = 9007199254740993.0, .Timeout = -1, .Enabled = true},
             }};
  ASSERT_TRUE(store.Upsert(s));
  const std::string want = R"({
  "version": 1,
  "strategies": [
    {
      "strategyName": "Fire",
      "strategyId": "s1",
      "triggerAction": [
        {
          "messageType": "light",
          "opt": "start",
          "type": 5,
          "data": {
            "a": {
              "b": "\u003c\u0026\u003e",
              "y": [
                1,
                2.5
              ]
            },
            "z": 1
          }
        },
        {
          "messageType": "horn",
          "opt": "",
          "type": 7,
          "data": null,
          "timeout": 30,
          "enabled": false
        },
        {
          "messageType": "ptz",
          "opt": "",
          "type": 7,
          "data": 9007199254740992,
          "timeout": -1,
          "enabled": true
        }
      ]
    }
  ]
})";
  EXPECT_EQ(support::ReadFile(path), want);

  // Read back by a new store: the same list, and the bytes do not change on a rewrite.
  StrategyStore again(path.string());
  ASSERT_TRUE(again.Load());
  auto list = again.GetAllStrategies();
  ASSERT_EQ(list.size(), 1u);
  // An unset Enabled must stay distinct from true and false. If loading filled it in, the rewrite
  // below would add a member and the bytes would differ.
  EXPECT_EQ(list[0].TriggerAction[1].Enabled, std::optional<bool>(false));
  EXPECT_EQ(list[0].TriggerAction[0].Enabled, std::nullopt);
  // The loaded strategy goes through trimming and encoding a second time, so equal bytes show that
  // both leave clean values as they are.
  ASSERT_TRUE(again.Upsert(list[0]));
  EXPECT_EQ(support::ReadFile(path), want);
}

// Loading normalizes only the copy in memory: " a " becomes "a" and " Up " becomes "up", while the
// file keeps its text until the next change is written.
TEST(StrategyStoreTest, VersionZeroLoadsAsOneWithoutRewriteAndKeysMatchWithoutCase) {
  support::TempDir dir;
  const std::string text =
      R"({"VERSION":0,"Strategies":[{"STRATEGYID":" a ","triggeraction":[{"MessageType":" m ","OPT":" Up ","Type":3}]}],"extra":1})";
  const auto path = dir.Write("alarm_strategies.json", text);
  support::LogCapture log;
  StrategyStore store(path.string());
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(support::ReadFile(path), text);
  auto list = store.GetAllStrategies();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].StrategyId, "a");
  EXPECT_EQ(list[0].TriggerAction[0].MessageType, "m");
  EXPECT_EQ(list[0].TriggerAction[0].Opt, "up");
  EXPECT_EQ(list[0].TriggerAction[0].Type, 3);
  EXPECT_EQ(log.Count("alarm strategy config loaded, file=" + path.string() + ", strategyCount=1"), 1u);
  // The version is 1 from now on.
  ASSERT_TRUE(store.Delete("a"));
  // Removing the last strategy writes the whole file anew from memory, so the unknown member
  // "extra" is gone as well.
  EXPECT_EQ(support::ReadFile(path), kEmptyFile);
}

TEST(StrategyStoreTest, LoadFailures) {
  support::TempDir dir;
  // A regular file that a case below uses as a parent folder, which makes mkdir fail.
  dir.Write("plain", "x");
  struct Case {
    std::string name;
    std::string path;
    std::string content;  // written to `path` unless empty
    std::string error;
  };
  const std::string bad = (dir / "bad.json").string();
  const std::string invalid = (dir / "invalid.json").string();
  // The index in an error counts from zero, so the second action is triggerAction[1]. A
  // messageType or id of blanks counts as missing. The prefix quotes the id as it was read: in the
  // last case the three spaces before the colon are one separator and the two blanks of the id.
  const std::vector<Case> cases = {
      {"empty path", "", "", "alarm strategy config file path is empty"},
      {"a file where the folder goes", (dir / "plain" / "alarm_strategies.json").string(), "",
       "mkdir " + (dir / "plain").string() + ": Not a directory"},
      {"bad JSON", bad, "{\"version\":", "unexpected end of JSON input"},
      {"second strategy invalid", invalid,
       R"({"strategies":[{"strategyId":"s1","triggerAction":[{"messageType":"a"}]},)"
       R"({"strategyId":"s2","triggerAction":[{"messageType":"a"},{"messageType":"  "}]}]})",
       "invalid strategy s2: triggerAction[1].messageType is required"},
      {"no actions", invalid, R"({"strategies":[{"strategyId":"s3"}]})", "invalid strategy s3: triggerAction is required"},
      {"no id", invalid, R"({"strategies":[{"strategyId":"  "}]})", "invalid strategy   : strategyId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Write takes a name relative to the temporary folder, hence only the last part of the path.
    // The cases that share invalid.json overwrite it in turn.
    if (!c.content.empty()) dir.Write(std::filesystem::path(c.path).filename().string(), c.content);
    StrategyStore store(c.path);
    auto loaded = store.Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), c.error);
    // Loading is all or nothing: in the case with s1 and s2, s1 is valid and is still not kept.
    EXPECT_TRUE(store.GetAllStrategies().empty());
  }
}

TEST(StrategyStoreTest, UpsertReplacesByIdAndDeleteRemoves) {
  support::TempDir dir;
  StrategyStore store((dir / "alarm_strategies.json").string());
  ASSERT_TRUE(store.Load());
  support::LogCapture log;
  ASSERT_TRUE(store.Upsert(Simple("a")));
  ASSERT_TRUE(store.Upsert(Simple("b", 7)));
  // The same id with another type and name replaces the entry where it stands, so the list stays
  // a, b and does not become b, a.
  Strategy changed = Simple("a", 9);
  changed.StrategyName = "renamed";
  ASSERT_TRUE(store.Upsert(changed));
  auto list = store.GetAllStrategies();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].StrategyName, "renamed");
  EXPECT_EQ(list[1].StrategyId, "b");
  EXPECT_EQ(log.Count("alarm strategy upsert success, strategyId=a, updated=false"), 1u);
  EXPECT_EQ(log.Count("alarm strategy upsert success, strategyId=a, updated=true"), 1u);

  // Type 9 came in only with the replacement, and "b" has type 7, so the single match shows that
  // matching uses the new actions.
  model::AiAlarmData alarm;
  alarm.AlarmType = 9;
  ASSERT_EQ(store.MatchedStrategies(&alarm).size(), 1u);
  EXPECT_TRUE(store.MatchedStrategies(nullptr).empty());

  struct Bad {
    std::string id;
    std::string error;
  };
  // Delete trims the id before it looks: two blanks count as no id at all, and " zz " is reported
  // as zz.
  for (const Bad& b : {Bad{"  ", "strategyId is required for delete"}, Bad{" zz ", "strategyId not found: zz"}}) {
    auto deleted = store.Delete(b.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Text(), b.error);
  }
  // The check comes before the list is touched, so a refused strategy leaves the two others in
  // place. This differs from a failed write, after which the change stays in memory.
  Strategy invalid = Simple("c");
  invalid.TriggerAction.clear();
  auto refused = store.Upsert(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "triggerAction is required");
  EXPECT_EQ(store.GetAllStrategies().size(), 2u);

  ASSERT_TRUE(store.Delete(" a "));
  EXPECT_EQ(log.Count("alarm strategy delete success, strategyId=a"), 1u);
  ASSERT_EQ(store.GetAllStrategies().size(), 1u);
}

// Upsert changes the list first and writes afterwards. When the write fails the caller gets the
// error, the list has the new strategy and the file keeps its old content.
TEST(StrategyStoreTest, FailedWriteKeepsTheChangeInMemory) {
  support::TempDir dir;
  const auto path = dir / "alarm_strategies.json";
  StrategyStore store(path.string());
  ASSERT_TRUE(store.Load());

  // No descriptor left for the temporary file.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor, and the limit is one above the highest number allowed.
  // With 0 to 4 in use it returns 5, and a limit of 5 then leaves none to open.
  const int lowest = ::dup(0);
  ::close(lowest);
  // The hard limit stays as it was, since a process without privileges could not raise it again.
  const rlimit none{static_cast<rlim_t>(lowest), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto blocked = store.Upsert(Simple("a"));
  // The limit is restored before the result is checked, because reading the file below needs a
  // descriptor itself.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(blocked);
  // MatchesRegex has to match the whole text. The six characters at the end of the temporary name
  // differ from write to write, so only their form is checked.
  EXPECT_THAT(blocked.error().Text(), MatchesRegex("open " + path.string() + "\\.tmp\\.[A-Za-z0-9]{6}: Too many open files"));
  EXPECT_EQ(store.GetAllStrategies().size(), 1u);
  EXPECT_EQ(support::ReadFile(path), kEmptyFile);

  // A folder at the target: the rename fails and the temporary file goes.
  std::filesystem::remove(path);
  // The store's file must be removed first, as a folder cannot be created over it. A regular file
  // cannot be renamed onto a folder, so the write gets as far as its last step and fails there.
  std::filesystem::create_directories(path / "inside");
  auto renamed = store.Upsert(Simple("b"));
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().Text(), MatchesRegex("rename " + path.string() + "\\.tmp\\.[A-Za-z0-9]{6} " + path.string() + ": .*"));
  // The one name left is the folder itself.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"alarm_strategies.json"});
  // "a" from the first failed write is still in the list, now joined by "b".
  EXPECT_EQ(store.GetAllStrategies().size(), 2u);
}

// Whatever was planted at the name "<file>.tmp" (a link to a file, a link to nothing, a hard
// link) is never written through: the write goes to a new file of its own.
TEST(StrategyStoreTest, AWriteLeavesWhatIsPlantedBesideTheFileAlone) {
  // `plant` puts something at the path `at` that leads to `victim`. The lambdas below capture
  // nothing, so they convert to this plain function pointer. With victimExists false the link
  // points to a name that must still be absent after the write.
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& victim, const std::filesystem::path& at);
    bool victimExists;
  };
  const Case cases[] = {
      {"symbolic link", [](const auto& victim, const auto& at) { std::filesystem::create_symlink(victim, at); }, true},
      {"dangling link", [](const auto& victim, const auto& at) { std::filesystem::create_symlink(victim, at); }, false},
      {"hard link", [](const auto& victim, const auto& at) { std::filesystem::create_hard_link(victim, at); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const auto path = dir / "alarm_strategies.json";
    StrategyStore store(path.string());
    ASSERT_TRUE(store.Load());
    const auto victim = dir / "victim";
    if (c.victimExists) dir.Write("victim", "fourteen bytes");
    // Planted after Load, which has already written the empty file, so the Upsert below is the
    // write that meets it.
    c.plant(victim, path.string() + ".tmp");

    ASSERT_TRUE(store.Upsert(Simple("a")));
    EXPECT_EQ(store.GetAllStrategies().size(), 1u);
    EXPECT_NE(support::ReadFile(path).find("\"strategyId\": \"a\""), std::string::npos);
    // symlink_status does not follow links, so a link moved to the store's path would be seen as a
    // link and fail here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    if (c.victimExists) {
      // A hard link shares its content with the victim, so a write that opened the planted name
      // would change these bytes.
      EXPECT_EQ(support::ReadFile(victim), "fourteen bytes");
    } else {
      EXPECT_FALSE(std::filesystem::exists(victim));
    }
    // The planted name stays, and no temporary file is left.
    std::vector<std::string> want = {"alarm_strategies.json", "alarm_strategies.json.tmp"};
    // "victim" sorts after both other names, so adding it at the end keeps the order that Names
    // returns.
    if (c.victimExists) want.push_back("victim");
    EXPECT_EQ(Names(dir.Path()), want);
  }
}

}  // namespace
