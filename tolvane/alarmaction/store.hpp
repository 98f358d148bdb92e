// The strategy list and its file: readers get copies, every change is written at once.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "alarmaction/strategy.hpp"
#include "model/rows.hpp"
#include "tovra/error.hpp"

namespace alarmaction {

class StrategyStore {
 public:
  explicit StrategyStore(std::string filePath) : filePath(std::move(filePath)) {}

  // Reads the file (a missing or empty one is created with no strategies); every strategy must
  // be valid. The file is not rewritten.
  tovra::Status Load();
  // Replaces the strategy of the same id or appends it, then writes the file. A write failure
  // is returned with the change kept in memory.
  tovra::Status Upsert(Strategy s);
  // Removes every strategy of the (trimmed) id, then writes the file.
  tovra::Status Delete(const std::string& strategyId);

  std::vector<Strategy> GetAllStrategies() const;
  // The strategies with at least one action of the alarm's type, in list order.
  std::vector<Strategy> MatchedStrategies(const model::AiAlarmData* alarm) const;

  const std::string& FilePath() const { return filePath; }

 private:
  // The caller holds the write lock.
  tovra::Status writeLocked();

  mutable std::shared_mutex mu;
  const std::string filePath;
  StrategyConfig cfg;
};

}  // namespace alarmaction
