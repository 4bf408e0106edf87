/*
 * Checks the wipe of local profiles at logout against a real store on disk: which files, rows and
 * settings go, which stay, and when the wipe is refused. SetUp gives an anonymous and an account
 * profile the same leftovers and adds a session row and settings to the catalog. The tests then
 * call clear_logout_profiles and read the outcome back through separate RawDb connections. The
 * pending-logout setting outlives the wipe, so the switch that follows has to go through
 * switch_profile_after_logout.
 */
#include <functional>

#include "storage/store_fixture.h"
#include "support/uuid.h"

namespace {

using store_test::RawDb;
namespace fs = std::filesystem;

class LogoutTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    store = new_store();
    anonymous = bootstrap(*store).current_profile;
    // The account has to exist before auth.pendingLogout is inserted below, because the store
    // refuses to create profiles while a logout is pending.
    account = store->create_account_profile("acc", "Ann").value();
    for (const auto &profile : {anonymous, account}) {
      auto paths = paths_of(profile.id);
      // One id ties the book directory, cover, partial file and library row together, so each
      // profile holds a consistent book that a wipe must remove in full.
      const std::string book = support::new_uuid_text();
      fs::create_directories(paths.books / book);
      store_test::write_file(paths.books / book / "book.epub", "b");
      store_test::write_file(paths.covers / (book + ".jpg"), "c");
      store_test::write_file(paths.tmp / (book + ".part"), "t");
      RawDb(paths.library)
          .exec(
              "INSERT INTO books "
              "(local_book_id,title,format,original_extension,sha256,md5,byte_length,created_at,modified_at) "
              "VALUES ('" +
              book + "','t','epub','epub','" + std::string(64, 'a') + "','" + std::string(32, 'b') + "',1,1,1)");
    }
    RawDb catalog(catalog_file());
    catalog.exec("INSERT INTO account_sessions VALUES ('" + account.id + "','authenticated',NULL,NULL,NULL,1)");
    // Together with runtime.sessionRunning, which the store itself keeps, these make five
    // settings. A wipe drops the two guest expiry keys and leaves the other three.
    for (const char *key :
         {"auth.guestAccessExpiresAt", "auth.guestRefreshExpiresAt", "auth.pendingLogout", "network.ignoreSystemProxy"})
      catalog.exec(std::string("INSERT INTO app_settings VALUES ('") + key + "', 'true', 1)");
  }

  std::vector<std::string> setting_keys() {
    std::vector<std::string> keys;
    // Sorting by key lets the tests compare against a literal list whatever the insertion order
    // was.
    for (const auto &row : RawDb(catalog_file()).rows("SELECT key FROM app_settings ORDER BY key"))
      keys.push_back(row[0]);
    return keys;
  }

  // A wiped profile is not an absent one: its directories exist again but are empty, and its
  // library is a new database at schema version 6, with no books and the single sync_runtime_state
  // row.
  void expect_fresh(const models::ProfileSummary &profile) {
    auto paths = paths_of(profile.id);
    for (const auto &directory : {paths.books, paths.covers, paths.tmp, paths.trash, paths.backups}) {
      EXPECT_TRUE(fs::is_directory(directory)) << directory;
      EXPECT_TRUE(fs::is_empty(directory)) << directory;
    }
    RawDb library(paths.library);
    EXPECT_EQ(library.scalar("PRAGMA user_version"), "6");
    EXPECT_EQ(library.scalar("SELECT count(*) FROM books"), "0");
    EXPECT_EQ(library.scalar("SELECT count(*) FROM sync_runtime_state"), "1");
  }

  std::unique_ptr<storage::StorageManager> store;
  models::ProfileSummary anonymous;
  models::ProfileSummary account;
};

TEST_F(LogoutTest, ClearWipesProfilesAndTheirSessionRowsOnly) {
  ASSERT_TRUE(store->clear_logout_profiles({anonymous.id, account.id}));
  expect_fresh(anonymous);
  expect_fresh(account);
  auto profiles = store->list_profiles();
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ(profiles->size(), 2u);
  // Comparing the whole summary, not just the id, shows that the wipe did not rewrite the
  // profile's row.
  EXPECT_EQ(profiles->front(), account);  // profile rows are kept as they were
  // SetUp inserted one session row, for the account, so zero means that the row went with its
  // profile.
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT count(*) FROM account_sessions"), "0");
  EXPECT_EQ(setting_keys(),
            (std::vector<std::string>{"auth.pendingLogout", "network.ignoreSystemProxy", "runtime.sessionRunning"}));

  // Then the switch to the anonymous profile, which the pending logout does not block.
  EXPECT_STREQ(store->switch_profile(anonymous.id).error().code, "AUTH_CLEANUP_REQUIRED");
  // The pending-logout setting is still stored here. The same switch was refused one step earlier
  // through switch_profile, so this call is the way out of that state.
  auto state = store->switch_profile_after_logout(anonymous.id);
  ASSERT_TRUE(state.has_value()) << state.error().debug();
  EXPECT_EQ(state->storage_mode, models::StorageMode::ReadWrite);
  EXPECT_EQ(state->current_profile.id, anonymous.id);
  EXPECT_EQ(state->recovery, models::RecoverySummary{});
}

TEST_F(LogoutTest, MissingDirectoryAndEmptyList) {
  // With the whole profile directory gone there is nothing to delete, yet the wipe must still
  // succeed and build the empty profile.
  fs::remove_all(paths_of(account.id).root);
  ASSERT_TRUE(store->clear_logout_profiles({account.id}));
  expect_fresh(account);

  // The first wipe already removed this key, so it is put back to give the call with an empty list
  // something to clear.
  RawDb(catalog_file()).exec("INSERT INTO app_settings VALUES ('auth.guestAccessExpiresAt', '1', 1)");
  // An empty list wipes no profile but still clears the guest expiry settings.
  ASSERT_TRUE(store->clear_logout_profiles({}));
  EXPECT_EQ(setting_keys(),
            (std::vector<std::string>{"auth.pendingLogout", "network.ignoreSystemProxy", "runtime.sessionRunning"}));
  // The anonymous profile was named in neither call, so its book must still be there.
  EXPECT_FALSE(fs::is_empty(paths_of(anonymous.id).books));
}

TEST_F(LogoutTest, BadIdStopsBeforeAnyCatalogChange) {
  for (const std::string &bad : {"../" + account.id, std::string("not-a-uuid")}) {
    // The valid id comes first on purpose: its files are wiped before the bad id is reached, while
    // the catalog changes would come only after all ids have passed. A failed call can therefore
    // leave wiped files beside an untouched session row and all five settings.
    auto result = store->clear_logout_profiles({account.id, bad});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NativeError::make("PROFILE_ISOLATION_VIOLATION", "The profile identifier is invalid."));
  }
  expect_fresh(account);
  EXPECT_FALSE(fs::is_empty(paths_of(anonymous.id).books));
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT count(*) FROM account_sessions"), "1");
  EXPECT_EQ(setting_keys().size(), 5u);
}

// What a link names outside the data directory survives the wipe: a link inside the profile
// and a link in place of the profile's directory are removed as links; a "profiles" directory
// that is a link is not removed through at all.
TEST_F(LogoutTest, WipeDoesNotFollowLinksOutOfTheProfile) {
  struct Case {
    const char *name;
    // Runs inside the loop rather than when the table is built, since each case rearranges the
    // directories that the case before it left behind.
    std::function<fs::path()> arrange;  // the directory outside, holding "keep"
    bool wiped;
  };
  const fs::path outside = dir.path() / "outside";
  const auto profile_root = paths_of(account.id).root;
  const Case cases[] = {
      {"a link inside books",
       [&] {
         fs::create_directories(outside);
         fs::create_directory_symlink(outside, paths_of(account.id).books / "linked");
         return outside;
       },
       true},
      {"the profile's directory is a link",
       [&] {
         // The real profile tree moves outside and a link takes its place, so following the link
         // would delete the real books along with "keep".
         fs::rename(profile_root, outside);
         fs::create_directory_symlink(outside, profile_root);
         return outside;
       },
       true},
      {"profiles is a link",
       [&] {
         fs::rename(profile_root.parent_path(), outside);
         fs::create_directory_symlink(outside, profile_root.parent_path());
         // The link sits one level higher here, so the account's files are found below the moved
         // directory under their own id.
         return outside / account.id;
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path kept = c.arrange();
    store_test::write_file(kept / "keep", "k");
    auto cleared = store->clear_logout_profiles({account.id});
    EXPECT_EQ(cleared.has_value(), c.wiped);
    if (c.wiped) {
      expect_fresh(account);
      // The link has been replaced by a real directory, so later writes to the profile no longer
      // land outside.
      EXPECT_FALSE(fs::is_symlink(profile_root));
    } else {
      EXPECT_STREQ(cleared.error().code, "FILE_OPERATION_FAILED");
      // remove deletes the link itself, not its target. It has to go first so that the real tree
      // can be renamed back to that path.
      fs::remove(profile_root.parent_path());
      fs::rename(outside, profile_root.parent_path());
    }
    // After a refused wipe the tree has just been moved back, so the file is looked for under the
    // profile root and no longer outside.
    EXPECT_EQ(store_test::read_file(c.wiped ? kept / "keep" : profile_root / "keep"), "k");
    // The next case renames a directory to this path, so it must be free again. Both removals
    // accept a path that does not exist, which is why one cleanup serves all the cases.
    fs::remove_all(outside);
    fs::remove(profile_root / "keep");
  }
}

TEST_F(LogoutTest, SafeModeRefusesAndTouchesNothing) {
  // Version 7 is one above the 6 that a new library gets. The store is reopened afterwards because
  // the version is judged when a store starts.
  RawDb(paths_of(anonymous.id).library).exec("PRAGMA user_version = 7");
  store = new_store();
  ASSERT_EQ(bootstrap(*store).storage_mode, models::StorageMode::ReadOnly);
  const auto refused = NativeError::make("READ_ONLY_SAFE_MODE", "Local storage is in read-only safe mode.");
  EXPECT_EQ(store->clear_logout_profiles({account.id}).error(), refused);
  // The pending logout from SetUp is still stored, yet the error is the safe mode one: this call
  // skips the logout check but not the safe mode check.
  EXPECT_EQ(store->switch_profile_after_logout(anonymous.id).error(), refused);
  EXPECT_FALSE(fs::is_empty(paths_of(account.id).books));
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT count(*) FROM account_sessions"), "1");
  EXPECT_EQ(setting_keys().size(), 5u);
}

}  // namespace
