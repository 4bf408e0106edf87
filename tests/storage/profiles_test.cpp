/*
 * Tests how the store lists, creates and switches profiles, keeps settings, and shuts down. Every
 * test starts from a store whose current profile is the anonymous one, drives it through its
 * public calls, and checks the files and the two databases through separate RawDb connections. Two
 * guards recur: a pending logout blocks work on profile data, and read-only safe mode blocks
 * writes to the whole store. A controlled clock makes timestamps and list order predictable.
 */
#include <functional>

#include "storage/store_fixture.h"
#include "support/uuid.h"

namespace {

using models::ProfileKind;
using models::StorageMode;
using store_test::RawDb;

class ProfilesTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    // Set before the store starts, so that the anonymous profile is stamped 1000 and the later
    // times in the tests sort after it.
    set_clock_ms(1000);
    store = new_store();
    anonymous = bootstrap(*store).current_profile;
  }

  // A failed creation is recorded as a test failure and yields an empty summary, so the calling
  // test carries on instead of reading a value that is not there.
  models::ProfileSummary create(std::string_view account, std::optional<std::string_view> name = std::nullopt) {
    auto profile = store->create_account_profile(account, name);
    EXPECT_TRUE(profile.has_value()) << (profile ? "" : profile.error().debug());
    return profile.value_or(models::ProfileSummary{});
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    // The result is held in a variable because the loop walks a list inside it; looping directly
    // over value() of a temporary could leave the loop reading a destroyed list.
    auto profiles = store->list_profiles();
    for (const auto &profile : profiles.value()) ids.push_back(profile.id);
    return ids;
  }

  // Puts the store into safe mode through a library of a newer program.
  void enter_safe_mode() {
    // The damage goes into the anonymous profile's library because that profile is current and is
    // the one opened at the next start. A test that needs another profile must create it before
    // calling this.
    RawDb(paths_of(anonymous.id).library).exec("PRAGMA user_version = 7");
    store = new_store();
    ASSERT_EQ(bootstrap(*store).storage_mode, StorageMode::ReadOnly);
  }

  std::unique_ptr<storage::StorageManager> store;
  models::ProfileSummary anonymous;
};

TEST_F(ProfilesTest, ListOrdersByActivationThenCreation) {
  set_clock_ms(2000);
  auto account = create("acc-1", "Reader");
  // Creation counts as activation: the account's 2000 beats the anonymous profile's 1000 although
  // nothing has switched to it.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{account.id, anonymous.id}));

  set_clock_ms(3000);
  auto switched = store->switch_profile(anonymous.id);
  ASSERT_TRUE(switched.has_value()) << switched.error().debug();
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{anonymous.id, account.id}));

  // Equal activation times: the older profile first.
  RawDb(catalog_file()).exec("UPDATE profiles SET last_activated_at = 5");
  // Both rows now say 5, so creation time decides: 1000 for the anonymous profile comes before
  // 2000 for the account.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{anonymous.id, account.id}));
}

TEST_F(ProfilesTest, CreateAccountProfileTrimsChecksAndReuses) {
  set_clock_ms(2000);
  // Trimming covers more than ASCII blanks: the id ends in an ideographic space and the name
  // starts with a no-break space.
  auto created = create(" \t acc-42\u3000", "\u00a0 Ann  ");
  EXPECT_EQ(created.kind, ProfileKind::Account);
  EXPECT_EQ(created.account_id, "acc-42");
  EXPECT_EQ(created.display_name, "Ann");
  EXPECT_EQ(created.created_at, 2000);
  EXPECT_EQ(created.last_activated_at, 2000);
  EXPECT_TRUE(std::filesystem::is_directory(paths_of(created.id).covers));
  EXPECT_EQ(RawDb(paths_of(created.id).library).scalar("PRAGMA user_version"), "6");
  EXPECT_EQ(store->current_profile()->id, anonymous.id);  // creating does not switch

  set_clock_ms(3000);
  // The account id is the key for reuse. A second call returns the stored profile as it was, so
  // neither the new name nor the clock at 3000 shows in it.
  EXPECT_EQ(create("acc-42", "Other name"), created);
  // 256 characters is the longest accepted id; the refused list below starts at 257.
  EXPECT_EQ(create(std::string(256, 'a')).account_id, std::string(256, 'a'));
  // A blank name is treated as no name, whereas a blank account id is an error.
  EXPECT_EQ(create("blank-name", "   ").display_name, std::nullopt);
  // Quotes and SQL in an id must be stored as plain text; the row count at the end also shows that
  // the table survived.
  EXPECT_EQ(create("x'); DROP TABLE profiles; --").account_id, "x'); DROP TABLE profiles; --");

  struct Refused {
    std::string account;
    std::optional<std::string> name;
    const char *message;
  };
  const std::vector<Refused> refused{
      {std::string(257, 'a'), std::nullopt, "The account identifier is invalid."},
      {" \n\t ", std::nullopt, "The account identifier is invalid."},
      {"", std::nullopt, "The account identifier is invalid."},
      {"acc-new", std::string(257, 'n'), "The profile display name is too long."},
  };
  for (const auto &r : refused) {
    auto result = store->create_account_profile(r.account, r.name);
    ASSERT_FALSE(result.has_value()) << r.message;
    EXPECT_EQ(result.error(), NativeError::make("PROFILE_INVALID", r.message));
  }
  // The anonymous profile plus the four accounts created above: acc-42, the 256-character id,
  // blank-name and the one with SQL in it. The refused calls added no row.
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT count(*) FROM profiles"), "5");
}

TEST_F(ProfilesTest, SwitchMakesTheProfileCurrentAndRecoversItsFiles) {
  auto account = create("acc");
  auto paths = paths_of(account.id);
  // A partial download left in the target profile, there for the switch to clean up; the check
  // that tmp is empty depends on it.
  store_test::write_file(paths.tmp / (support::new_uuid_text() + ".part"), "x");
  const auto device = store->device_id().value();

  set_clock_ms(9000);
  auto state = store->switch_profile(account.id);
  ASSERT_TRUE(state.has_value()) << state.error().debug();
  EXPECT_EQ(state->storage_mode, StorageMode::ReadWrite);
  EXPECT_EQ(state->recovery, models::RecoverySummary{});  // what recovery found is not reported
  EXPECT_EQ(state->current_profile.updated_at, 9000);
  EXPECT_EQ(state->current_profile.last_activated_at, 9000);
  EXPECT_EQ(state->current_profile.created_at, account.created_at);
  // Calling initialize on a running store must return the state after the switch, not the one from
  // the first start.
  EXPECT_EQ(store->initialize(), *state);
  EXPECT_EQ(store->current_profile(), state->current_profile);
  EXPECT_EQ(store->current_paths()->root, paths.root);
  EXPECT_TRUE(std::filesystem::is_empty(paths.tmp));
  // The SQL operator joins the id and the timestamp into one string, so a single comparison covers
  // both columns.
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT current_profile_id || updated_at FROM catalog_state"),
            account.id + "9000");
  // The device id belongs to the store and not to a profile, so a switch leaves it alone.
  EXPECT_EQ(store->device_id(), device);
  EXPECT_EQ(new_store()->initialize()->current_profile.id, account.id);  // the next start keeps it
}

TEST_F(ProfilesTest, SwitchRefusesBadAndUnknownIds) {
  struct Case {
    std::string id;
    NativeError error;
  };
  const std::vector<Case> cases{
      {"../profiles", NativeError::make("PROFILE_ISOLATION_VIOLATION", "The profile identifier is invalid.")},
      {"", NativeError::make("PROFILE_ISOLATION_VIOLATION", "The profile identifier is invalid.")},
      {support::new_uuid_text(), NativeError::make("PROFILE_NOT_FOUND", "The profile does not exist.")},
  };
  for (const auto &c : cases) {
    // The first two ids fail on their form. The third is a well-formed UUID that no profile has,
    // so it gets past that check and fails at the lookup instead.
    auto result = store->switch_profile(c.id);
    ASSERT_FALSE(result.has_value()) << c.id;
    EXPECT_EQ(result.error(), c.error) << c.id;
  }
  EXPECT_EQ(store->current_profile()->id, anonymous.id);
  EXPECT_EQ(RawDb(catalog_file()).scalar("SELECT current_profile_id FROM catalog_state"), anonymous.id);
  // A default-built iterator marks the end, so this counts the entries. One means that only the
  // anonymous profile's directory exists and no refused switch created another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir() / "profiles"), {}), 1);
}

TEST_F(ProfilesTest, SettingsRoundTrip) {
  // A key that was never written and a key that holds JSON null are different answers: the first
  // gives an empty optional, the second an optional holding null.
  auto never = store->load_app_setting("never.written");
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->has_value());
  ASSERT_TRUE(store->save_app_setting("cleared", nullptr));
  auto cleared = store->load_app_setting("cleared");
  ASSERT_TRUE(cleared.has_value() && cleared->has_value());
  EXPECT_TRUE((*cleared)->is_null());

  set_clock_ms(2000);
  ASSERT_TRUE(store->save_app_setting("network.ignoreSystemProxy", true));
  set_clock_ms(3000);
  // The second save replaces the first: one row remains, with the later time. The JSON library
  // sorts object keys, so "b" then "a" is stored as "a" then "b".
  ASSERT_TRUE(store->save_app_setting("network.ignoreSystemProxy", nlohmann::json{{"b", 1}, {"a", "'; --"}}));
  EXPECT_EQ(RawDb(catalog_file())
                .rows("SELECT value_json, updated_at FROM app_settings WHERE key = 'network.ignoreSystemProxy'"),
            (std::vector<std::vector<std::string>>{{R"({"a":"'; --","b":1})", "3000"}}));
  EXPECT_EQ(store->load_app_setting("network.ignoreSystemProxy")->value().dump(), R"({"a":"'; --","b":1})");

  // The doubled quote is SQL escaping, so the stored key is x' OR 1=1 --. Loading it must match
  // this one row by its exact text and return 2.
  RawDb(catalog_file()).exec("INSERT INTO app_settings VALUES ('x'' OR 1=1 --', '2', 1)");
  EXPECT_EQ(store->load_app_setting("x' OR 1=1 --")->value(), 2);
}

TEST_F(ProfilesTest, PendingLogoutGuardsProfileDataOnly) {
  auto account = create("acc");
  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", {{"profileId", account.id}, {"nativeCleared", false}}));

  const auto refused = NativeError::retryable_error("AUTH_CLEANUP_REQUIRED", "Local session data must be cleared.");
  // Turns success into a default error, so a call that wrongly succeeds shows up as a mismatch
  // instead of an access to an error that does not exist.
  auto error_of = [](const auto &result) { return result.has_value() ? NativeError{} : result.error(); };
  EXPECT_EQ(error_of(store->switch_profile(anonymous.id)), refused);
  EXPECT_EQ(error_of(store->create_account_profile("acc-2", std::nullopt)), refused);
  EXPECT_EQ(error_of(store->current_paths()), refused);
  EXPECT_EQ(error_of(store->require_writable()), refused);
  EXPECT_EQ(error_of(store->checkpoint_for_restart()), refused);
  EXPECT_EQ(error_of(store->mark_clean_shutdown()), refused);
  EXPECT_EQ(marker(), "true");  // a refused clean shutdown leaves the run unclean

  // This check ignores the pending logout, unlike require_writable above. Settings, too, must stay
  // writable, or the pending logout could never be cleared.
  EXPECT_TRUE(store->require_storage_writable().has_value());
  EXPECT_TRUE(store->list_profiles().has_value());
  EXPECT_TRUE(store->save_app_setting("other", 1).has_value());
  EXPECT_TRUE(store->load_app_setting("other").has_value());
  EXPECT_TRUE(store->current_profile().has_value());
  // Works while the logout is still pending, which switch_profile does not.
  auto switched = store->switch_profile_after_logout(account.id);
  ASSERT_TRUE(switched.has_value()) << switched.error().debug();

  // Saving null ends the pending state, and the calls refused above succeed from here on.
  ASSERT_TRUE(store->save_app_setting("auth.pendingLogout", nullptr));
  EXPECT_TRUE(store->current_paths().has_value());
  EXPECT_TRUE(store->switch_profile(anonymous.id).has_value());
  EXPECT_TRUE(store->mark_clean_shutdown().has_value());
  EXPECT_EQ(marker(), "false");
}

TEST_F(ProfilesTest, SafeModeRefusesWritesAndKeepsReads) {
  // Has to come before safe mode, which refuses new profiles.
  auto account = create("acc");
  enter_safe_mode();
  const auto refused = NativeError::make("READ_ONLY_SAFE_MODE", "Local storage is in read-only safe mode.");
  auto error_of = [](const auto &result) { return result.has_value() ? NativeError{} : result.error(); };
  EXPECT_EQ(error_of(store->save_app_setting("k", 1)), refused);
  EXPECT_EQ(error_of(store->switch_profile(account.id)), refused);
  EXPECT_EQ(error_of(store->switch_profile_after_logout(account.id)), refused);
  EXPECT_EQ(error_of(store->create_account_profile("acc-2", std::nullopt)), refused);
  EXPECT_EQ(error_of(store->require_writable()), refused);
  EXPECT_EQ(error_of(store->clear_logout_profiles({account.id})), refused);

  EXPECT_EQ(store->list_profiles()->size(), 2u);
  // Still true because the first store was replaced without a clean shutdown.
  EXPECT_EQ(store->load_app_setting("runtime.sessionRunning")->value(), true);
  EXPECT_TRUE(store->device_id().has_value());
  EXPECT_TRUE(store->current_paths().has_value());
  // A normal run stores true or false here, so null acts as a tracer: any write by the three calls
  // below would replace it.
  RawDb(catalog_file()).exec("UPDATE app_settings SET value_json = 'null' WHERE key = 'runtime.sessionRunning'");
  // In safe mode these calls report success and write nothing, so a caller can shut down or
  // restart in the usual way.
  EXPECT_TRUE(store->mark_clean_shutdown().has_value());
  EXPECT_TRUE(store->mark_session_active().has_value());
  EXPECT_TRUE(store->checkpoint_for_restart().has_value());
  EXPECT_EQ(marker(), "null");  // nothing was written

  // A pending logout is reported before safe mode.
  RawDb(catalog_file()).exec("INSERT INTO app_settings VALUES ('auth.pendingLogout', '{}', 1)");
  // The store is in safe mode and has a pending logout at once, so the code returned shows which
  // check runs first. Even an empty object counts as pending.
  EXPECT_STREQ(error_of(store->require_writable()).code, "AUTH_CLEANUP_REQUIRED");
}

// A switch to a library that must not be written puts the whole store into read-only safe
// mode: one from a newer program, and one that is empty beside book directories (damage, not a
// new library: its books would all be taken for orphans).
TEST_F(ProfilesTest, SwitchToALibraryThatMustNotBeWrittenPutsTheStoreInSafeMode) {
  struct Case {
    const char *name;
    std::function<void(const storage::ProfilePaths &)> arrange;
    models::RecoveryIssue issue;
  };
  const Case cases[] = {
      {"newer library",
       [](const storage::ProfilePaths &paths) { RawDb(paths.library).exec("PRAGMA user_version = 7"); },
       {"UNSUPPORTED_SCHEMA_VERSION", "This profile was created by a newer Quorvel version."}},
      {"empty library beside a book directory",
       [](const storage::ProfilePaths &paths) { std::filesystem::resize_file(paths.library, 0); },
       {"DATABASE_INTEGRITY_FAILED", "The local library did not pass an integrity check and was opened read-only."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Safe mode outlasts a restart, as checked below, so each case needs a new data directory,
    // store and pair of profiles.
    std::filesystem::remove_all(data_dir());
    store = new_store();
    anonymous = bootstrap(*store).current_profile;
    auto account = create("acc");
    const auto paths = paths_of(account.id);
    // A book directory without a row in the library. In a writable profile recovery could take it
    // for an orphan, which makes it the thing to watch here.
    std::filesystem::create_directories(paths.books / support::new_uuid_text());
    c.arrange(paths);
    // The switch itself succeeds; the trouble is reported through the storage mode and the
    // recovery issue, not as an error.
    auto state = store->switch_profile(account.id);
    ASSERT_TRUE(state.has_value()) << state.error().debug();
    EXPECT_EQ(state->storage_mode, StorageMode::ReadOnly);
    EXPECT_EQ(state->recovery_issue, c.issue);
    // The anonymous library is undamaged, but safe mode covers the whole store, so there is no
    // switching back.
    EXPECT_STREQ(store->switch_profile(anonymous.id).error().code, "READ_ONLY_SAFE_MODE");
    EXPECT_EQ(new_store()->initialize()->storage_mode, StorageMode::ReadOnly);
    EXPECT_FALSE(std::filesystem::is_empty(paths.books)) << "no book directory went to the trash";
    EXPECT_TRUE(std::filesystem::is_empty(paths.trash));
  }
}

// Closing the store's own connections would fold the logs in anyway; an outside reader keeps
// them open, so only an explicit checkpoint puts the data into the main files.
TEST_F(ProfilesTest, CleanShutdownCheckpointsBothDatabases) {
  auto library = paths_of(anonymous.id).library;
  RawDb catalog_reader(catalog_file());
  RawDb library_reader(library);
  // SQLite opens a database file lazily, so each reader runs a query to be really attached before
  // the store shuts down.
  catalog_reader.scalar("SELECT count(*) FROM app_settings");
  library_reader.scalar("SELECT count(*) FROM books");
  ASSERT_TRUE(store->save_app_setting("k", "v"));
  {
    // The block closes the writer before the shutdown. The reader on the same library is still
    // open, so this is not the last connection and closing it does not fold the log in.
    RawDb writer(library);
    writer.exec("INSERT INTO settings VALUES ('s', '1', 1)");
  }
  ASSERT_TRUE(store->mark_clean_shutdown());

  const auto copies = dir.path() / "copies";
  std::filesystem::create_directories(copies);
  // Only the main files are copied, without their logs, so the copies show just what the
  // checkpoint moved. A value still waiting in a log would be absent here.
  std::filesystem::copy_file(catalog_file(), copies / "catalog.sqlite3");
  std::filesystem::copy_file(library, copies / "library.sqlite3");
  RawDb catalog_copy(copies / "catalog.sqlite3");
  // The clean-exit marker must itself be in the main file, so it has to be written before the
  // catalog is checkpointed.
  EXPECT_EQ(catalog_copy.scalar("SELECT value_json FROM app_settings WHERE key = 'runtime.sessionRunning'"), "false");
  EXPECT_EQ(catalog_copy.scalar("SELECT value_json FROM app_settings WHERE key = 'k'"), "\"v\"");
  EXPECT_EQ(RawDb(copies / "library.sqlite3").scalar("SELECT count(*) FROM settings"), "1");
  // The next start reads that marker and must not report an unclean exit.
  EXPECT_FALSE(bootstrap(*new_store()).recovery.previous_exit_unclean);
}

}  // namespace
