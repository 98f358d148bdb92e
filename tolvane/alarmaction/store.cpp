/*
 * Holds the strategy list in memory and mirrors changes to its file. Strategies are normalised and
 * validated before they enter the list, whether they come from the file or from Upsert, so lookups
 * can compare ids exactly. Changes and their file writes happen under one exclusive lock, which
 * keeps the file in the same order of changes as the memory; readers share the lock and leave with
 * copies.
 */
#include "alarmaction/store.hpp"

#include <filesystem>
#include <mutex>

#include "alarmaction/files.hpp"
#include "logger/log.hpp"
#include "tovra/format.hpp"

namespace alarmaction {

tovra::Status StrategyStore::Load() {
  if (filePath.empty()) return tovra::Fail("alarm strategy config file path is empty");
  const std::filesystem::path path(filePath);
  if (auto made = MakeFolders(path.parent_path()); !made) return made;

  auto read_file = ReadFileIfExists(filePath);
  if (!read_file) return tovra::Fail(read_file.error());
  // A missing file and an empty one both become "" and take the same path.
  const std::string text = read_file->value_or("");
  if (text.empty()) {
    std::unique_lock lock(mu);
    cfg = StrategyConfig{};
    return writeLocked();
  }

  StrategyConfig read;
  if (auto decoded = tovra::Unmarshal(text, read); !decoded) return tovra::Fail(decoded.error());
  for (Strategy& s : read.Strategies) {
    // Kept from before the trimming, so the error shows the id as the file has it.
    const std::string id = s.StrategyId;
    normalizeStrategy(s);
    if (auto valid = validateStrategy(s); !valid) {
      return tovra::Fail(tovra::Errorf("invalid strategy %s: %w", id, valid.error()));
    }
  }
  if (read.Version <= 0) read.Version = 1;
  std::size_t count = 0;
  {
    std::unique_lock lock(mu);
    // The list is replaced only after every strategy has passed; one invalid entry leaves the
    // former list in force.
    cfg = std::move(read);
    count = cfg.Strategies.size();
  }
  logger::Log().Infof("alarm strategy config loaded, file=%s, strategyCount=%d", filePath, count);
  return {};
}

tovra::Status StrategyStore::Upsert(Strategy s) {
  normalizeStrategy(s);
  if (auto valid = validateStrategy(s); !valid) return valid;
  // Copied out because s is moved into the list before the id is logged.
  const std::string id = s.StrategyId;
  bool updated = false;
  {
    std::unique_lock lock(mu);
    for (Strategy& have : cfg.Strategies) {
      if (have.StrategyId == id) {
        have = std::move(s);
        updated = true;
        break;
      }
    }
    if (!updated) cfg.Strategies.push_back(std::move(s));
    if (cfg.Version <= 0) cfg.Version = 1;
    if (auto written = writeLocked(); !written) return written;
  }
  logger::Log().Infof("alarm strategy upsert success, strategyId=%s, updated=%v", id, updated);
  return {};
}

tovra::Status StrategyStore::Delete(const std::string& strategyId) {
  const std::string id = tovra::TrimSpace(strategyId);
  if (id.empty()) return tovra::Fail("strategyId is required for delete");
  {
    std::unique_lock lock(mu);
    std::vector<Strategy> kept = cfg.Strategies;
    std::erase_if(kept, [&](const Strategy& s) { return s.StrategyId == id; });
    // An unchanged size means nothing matched, so an unknown id fails without a file write.
    if (kept.size() == cfg.Strategies.size()) return tovra::Fail("strategyId not found: " + id);
    cfg.Strategies = std::move(kept);
    if (auto written = writeLocked(); !written) return written;
  }
  logger::Log().Infof("alarm strategy delete success, strategyId=%s", id);
  return {};
}

std::vector<Strategy> StrategyStore::GetAllStrategies() const {
  std::shared_lock lock(mu);
  return cfg.Strategies;
}

std::vector<Strategy> StrategyStore::MatchedStrategies(const model::AiAlarmData* alarm) const {
  std::vector<Strategy> out;
  if (alarm == nullptr) return out;
  std::shared_lock lock(mu);
  for (const Strategy& s : cfg.Strategies) {
    for (const ActionItem& a : s.TriggerAction) {
      if (a.Type == alarm->AlarmType) {
        out.push_back(s);
        // One matching action is enough; stopping here keeps a strategy with two such actions from
        // being listed, and later run, twice.
        break;
      }
    }
  }
  return out;
}

tovra::Status StrategyStore::writeLocked() {
  auto text = tovra::MarshalIndent(cfg);
  if (!text) return tovra::Fail(text.error());
  return WriteFileReplacing(filePath, *text);
}

}  // namespace alarmaction
