// A data directory with a store on it, and the raw views of its files that the tests check.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/storage_manager.h"
#include "storage/store_test_support.h"
#include "support/clock.h"

namespace store_test {

class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override { support::reset_clock(); }

  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path catalog_file() const { return data_dir() / "catalog.sqlite3"; }

  // A fresh store on the same directory, as a new process would have.
  std::unique_ptr<storage::StorageManager> new_store() { return std::make_unique<storage::StorageManager>(data_dir()); }

  models::BootstrapState bootstrap(storage::StorageManager &store) {
    auto state = store.initialize();
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().debug());
    return state.value_or(models::BootstrapState{});
  }

  storage::ProfilePaths paths_of(const std::string &profile_id) {
    return storage::StorageManager(data_dir()).profile_paths(profile_id).value();
  }

  std::string marker() {
    RawDb db(catalog_file());
    return db.scalar("SELECT value_json FROM app_settings WHERE key = 'runtime.sessionRunning'");
  }

  void set_clock_ms(std::int64_t ms) {
    support::set_clock_for_tests([ms] { return support::SystemTimePoint(std::chrono::milliseconds(ms)); });
  }

  TempDir dir;
};

}  // namespace store_test
