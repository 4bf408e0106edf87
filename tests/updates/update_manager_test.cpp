/*
 * Drives an UpdateManager against a local HTTPS server whose upgrade, manifest and package answers
 * are scripted by the tests. A check asks the upgrade API, fetches the manifest from the directory
 * named there and keeps the offer as a session; a download fetches and verifies the package for
 * that session; an install puts it in place. Handlers and host callbacks can run on other threads,
 * so replies and recorded progress share one mutex, and gates freeze an operation midway for the
 * overlap tests. Separate tests start a manager from a mandatory.json on disk to see whether it
 * begins blocked.
 */
#include "updates/update_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/https_server.h"
#include "support/test_ca.h"
#include "updates/minisign.h"
#include "updates/update_commands.h"
#include "updates/update_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::Reply;
using testing::HasSubstr;
using updates::UpdateManager;
using updates_test::MinisignKey;
using updates_test::TempDir;

// A gate a server handler or an install step waits at until the test opens it.
class Gate {
 public:
  // Announces itself before blocking, so a test in wait_for_waiter learns that the operation has
  // really arrived. The count never goes down and the gate never closes again: later callers pass
  // straight through once it is open, and a new pause needs a new Gate.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_for_waiter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Pastes the URL in unescaped, so it must be text that needs no JSON escaping. For example (1, 18,
// u) gives a forced offer with needUpdate 1, forceUpdate 1 and innerVersion 18. The content text
// is what a check later reports as its notes.
std::string upgrade_json(int force, int inner, const std::string &url) {
  return R"({"code":0,"data":{"needUpdate":1,"url":")" + url + R"(","forceUpdate":)" + std::to_string(force) +
         R"(,"innerVersion":)" + std::to_string(inner) + R"(,"content":"Fixes and speed."}})";
}

// Built through the JSON library so that a signature with line breaks is escaped. The notes here
// must not show up in a result, whose notes come from the upgrade answer.
std::string manifest_json(const std::string &version, const std::string &url, const std::string &signature) {
  nlohmann::json manifest = {{"version", version},
                             {"pub_date", "2026-12-01T10:00:00Z"},
                             {"notes", "ignored"},
                             {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return manifest.dump();
}

// One package server with scripted answers for the upgrade API, the manifest and the package.
class UpdateServerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite because each key and signature starts the external minisign
  // process. Tests only read these objects. The package is signed with key_, whose public half the
  // managers are given, while other_key_ produces signatures they must refuse.
  static void SetUpTestSuite() {
    shared_dir_ = new TempDir();
    ca_ = &test_support::process_ca();
    key_ = new MinisignKey(shared_dir_->path() / "key");
    other_key_ = new MinisignKey(shared_dir_->path() / "other");
    package_ = new std::string(updates_test::make_zip({{"bin/quorvel", "#!/bin/sh\necho 1.2.0\n", 0100755},
                                                       {"share/VERSION", "1.2.0"},
                                                       {"share/blob", std::string(300000, 'q')}}));
    signature_ = new std::string(key_->sign(*package_));
  }
  // Deletes in reverse order, so the shared directory outlives the keys that point into it. ca_ is
  // left alone since it only refers to an object owned elsewhere.
  static void TearDownTestSuite() {
    delete signature_;
    delete package_;
    delete other_key_;
    delete key_;
    delete shared_dir_;
  }

  // The server comes first because the scripted answers contain its URLs. The plain assignments
  // need no lock here, since no client has been started yet.
  void SetUp() override {
    server_ = std::make_unique<test_support::HttpsServer>(test_support::ServerOptions{
        .tls = ca_->localhost(), .handler = [this](const test_support::RecordedRequest &r) { return answer(r); }});
    upgrade_ = Reply::json(upgrade_json(0, 18, server_->url("/updates/")));
    manifest_ = Reply::json(manifest_json("1.2.0", package_url(), *signature_));
    package_reply_ = Reply::text(200, *package_, "application/zip");
    manager_ = make_manager();
  }

  // Managers made within one test share the same data and install directories, so a second one
  // acts like a restarted application: it starts with no session but finds what an earlier one
  // wrote to disk.
  std::unique_ptr<UpdateManager> make_manager(const std::string &current_version = "1.1.0") {
    updates::UpdaterSettings settings;
    settings.public_key = key_->public_setting();
    settings.current_version = current_version;
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.install.root = dir_.path() / "install";
    // The gate is looked up at each step, so an install blocks at its first step once a test has
    // set install_gate_, and runs through when there is none.
    settings.install.on_step = [this](std::string_view) {
      if (install_gate_) install_gate_->wait();
    };
    settings.ca_file = ca_->ca_file().string();
    settings.download_stall_limit = std::chrono::seconds(1);
    settings.max_package_bytes = 4 << 20;
    return std::make_unique<UpdateManager>(dir_.path() / "data", settings);
  }

  // Copies the reply and the gate under the lock and releases the lock before waiting; holding it
  // would block script() and the progress callback until the gate opened.
  Reply answer(const test_support::RecordedRequest &request) {
    std::unique_lock lock(mutex_);
    if (request.target.starts_with("/api/configs/pc-upgrades")) {
      auto gate = upgrade_gate_;
      Reply reply = upgrade_;
      lock.unlock();
      if (gate) gate->wait();
      return reply;
    }
    if (request.target.starts_with("/updates/")) return manifest_;
    if (request.target.starts_with("/pkg/")) {
      auto gate = package_gate_;
      Reply reply = package_reply_;
      lock.unlock();
      if (gate) gate->wait();
      return reply;
    }
    return Reply::text(404, "not here");
  }

  std::string package_url() const { return server_->url("/pkg/package.zip"); }
  std::string base() const { return server_->origin(); }
  // Runs the edit with the mutex held, so a handler sees either the old or the new answers, not a
  // mix. The mutex is not recursive: an edit must not call script() or anything else that locks
  // it.
  void script(const std::function<void()> &edit) {
    std::lock_guard lock(mutex_);
    edit();
  }

  Result<updates::UpdateCheckResult> check(const std::string &language = "en") {
    return manager_->check(base(), language);
  }

  updates::UpdateHost recording_host() {
    updates::UpdateHost host;
    host.emit_progress = [this](const updates::DownloadProgress &p) {
      std::lock_guard lock(mutex_);
      progress_.push_back(p);
    };
    host.request_restart = [this] { ++restarts_; };
    return host;
  }

  static TempDir *shared_dir_;
  static const test_support::TestCa *ca_;
  static MinisignKey *key_;
  static MinisignKey *other_key_;
  static std::string *package_;
  static std::string *signature_;

  TempDir dir_;
  // The mutex, replies and gates are declared ahead of server_ and so destroyed after it, because
  // a handler may still use them while the server shuts down.
  std::mutex mutex_;
  Reply upgrade_, manifest_, package_reply_;
  std::shared_ptr<Gate> upgrade_gate_, package_gate_, install_gate_;
  std::unique_ptr<test_support::HttpsServer> server_;
  std::unique_ptr<UpdateManager> manager_;
  std::vector<updates::DownloadProgress> progress_;
  std::atomic<int> restarts_{0};
};
TempDir *UpdateServerTest::shared_dir_ = nullptr;
const test_support::TestCa *UpdateServerTest::ca_ = nullptr;
MinisignKey *UpdateServerTest::key_ = nullptr;
MinisignKey *UpdateServerTest::other_key_ = nullptr;
std::string *UpdateServerTest::package_ = nullptr;
std::string *UpdateServerTest::signature_ = nullptr;

TEST_F(UpdateServerTest, AnOfferedUpdateIsDescribedAndKeptAsTheSession) {
  const auto result = check("de");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->to_json().dump(),
            R"({"update":{"currentVersion":"1.1.0","version":"1.2.0","publishedAt":"2026-12-01T10:00:00Z",)"
            R"("notes":"Fixes and speed.","mandatory":false,"mandatoryBlocked":false,"target":"linux",)"
            R"("arch":"x86_64","channel":"stable"},"packageState":"missing","warning":null})");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // 17 is the running application's inner version, against the 18 offered. Target and architecture
  // come from the settings and appear again in the manifest's file name.
  EXPECT_EQ(requests[0].target, "/api/configs/pc-upgrades?target=linux&arch=x86_64&innerVersion=17");
  EXPECT_EQ(requests[0].header("x-lang"), "de");
  EXPECT_EQ(requests[1].target, "/updates/update-linux-x86_64.json");
  EXPECT_FALSE(manager_->is_ready());
  EXPECT_FALSE(manager_->mandatory_blocked());
  ASSERT_TRUE(check(""));
  EXPECT_EQ(server_->requests()[2].header("x-lang"), "");
}

// Throughout the table kCheck goes with retryable true and kInvalid with false. Failed requests
// and unreadable bodies fall in the first group, offer values that are not acceptable in the
// second; a 204 for the manifest counts as the second, a 404 as the first.
TEST_F(UpdateServerTest, EveryAnswerCaseGivesItsCodeMessageAndRetryableFlag) {
  const std::string dir = server_->url("/updates/");
  const auto data = [](const std::string &members) { return R"({"code":0,"data":{)" + members + "}}"; };
  const std::string full = R"("url":")" + dir + R"(","content":"n")";
  struct Case {
    const char *name;
    std::function<void()> script;
    const char *code;
    std::string message;  // empty: any text
    bool retryable;
  };
  // The reply is captured by value because the returned function runs later, in the loop. It runs
  // inside script() with the mutex already held, so it assigns directly.
  const auto upgrade = [this](Reply r) { return [this, r] { upgrade_ = r; }; };
  const auto manifest = [this](Reply r) { return [this, r] { manifest_ = r; }; };
  const auto release = [this, manifest](const std::string &version, const std::string &url, const std::string &sig) {
    return manifest(Reply::json(manifest_json(version, url, sig)));
  };
  const char *kCheck = updates::codes::kCheckFailed;
  const char *kInvalid = updates::codes::kManifestInvalid;
  // Neighbouring rows mark the borders: forceUpdate 2 is read and then rejected as configuration,
  // while 300 fails just like a value of the wrong type; 1.0.9 is below the running 1.1.0, and 1.2
  // lacks the third number.
  const std::vector<Case> cases = {
      {"code 3", upgrade(Reply::json(R"({"code":3})")), kCheck, "Upgrade API returned code 3.", true},
      {"code missing", upgrade(Reply::json(R"({"data":null})")), kCheck, "", true},
      {"needUpdate true", upgrade(Reply::json(data(R"("needUpdate":true)"))), kInvalid, "Invalid needUpdate value.",
       false},
      {"needUpdate 2", upgrade(Reply::json(data(R"("needUpdate":2)"))), kInvalid, "Invalid needUpdate value.", false},
      {"needUpdate -1", upgrade(Reply::json(data(R"("needUpdate":-1)"))), kInvalid, "Invalid needUpdate value.", false},
      {"needUpdate 1.0", upgrade(Reply::json(data(R"("needUpdate":1.0)"))), kInvalid, "Invalid needUpdate value.",
       false},
      {"needUpdate missing", upgrade(Reply::json(data(R"("x":1)"))), kInvalid, "Invalid needUpdate value.", false},
      {"innerVersion 0", upgrade(Reply::json(data(R"("needUpdate":1,"forceUpdate":0,"innerVersion":0,)" + full))),
       kInvalid, "Invalid PC upgrade configuration.", false},
      {"forceUpdate 2", upgrade(Reply::json(data(R"("needUpdate":1,"forceUpdate":2,"innerVersion":18,)" + full))),
       kInvalid, "Invalid PC upgrade configuration.", false},
      {"forceUpdate 300", upgrade(Reply::json(data(R"("needUpdate":1,"forceUpdate":300,"innerVersion":18,)" + full))),
       kCheck, "", true},
      {"forceUpdate text", upgrade(Reply::json(data(R"("needUpdate":1,"forceUpdate":"1","innerVersion":18,)" + full))),
       kCheck, "", true},
      {"url missing", upgrade(Reply::json(data(R"("needUpdate":1,"forceUpdate":0,"innerVersion":18,"content":"n")"))),
       kCheck, "", true},
      {"status 503", upgrade(Reply::text(503, "down")), kCheck, "", true},
      {"body not JSON", upgrade(Reply::text(200, "<html>")), kCheck, "", true},
      {"http directory", upgrade(Reply::json(upgrade_json(0, 18, "http://127.0.0.1:1/updates/"))), kInvalid,
       "The update manifest directory URL must use HTTPS.", false},
      {"directory not a URL", upgrade(Reply::json(upgrade_json(0, 18, "::not a url"))), kInvalid,
       "Invalid update manifest directory URL.", false},
      {"manifest 204", manifest(Reply::text(204, "")), kInvalid, "The configured update manifest is unavailable.",
       false},
      {"manifest 404", manifest(Reply::text(404, "gone")), kCheck, "", true},
      {"manifest without this platform",
       manifest(
           Reply::json(R"({"version":"1.2.0","platforms":{"darwin-x86_64":{"url":"https://x/","signature":"s"}}})")),
       kCheck, "", true},
      {"http package", release("1.2.0", "http://127.0.0.1:1/p.zip", *signature_), kInvalid,
       "The update package URL must use HTTPS.", false},
      {"blank signature", release("1.2.0", package_url(), " \n"), kInvalid, "The update signature is missing.", false},
      {"version not semantic", release("1.2", package_url(), *signature_), kInvalid, "The update version is invalid.",
       false},
      {"build metadata", release("1.2.0+7", package_url(), *signature_), kInvalid,
       "Update versions must not contain build metadata.", false},
      {"pre-release", release("1.2.0-beta.1", package_url(), *signature_), kInvalid, "Stable versions must use X.Y.Z.",
       false},
      {"lower version", release("1.0.9", package_url(), *signature_), kInvalid,
       "Update versions must increase monotonically.", false},
  };
  for (const Case &c : cases) {
    // Both answers are reset to a valid offer first, so nothing from the previous case remains and
    // the case's own change is the only thing wrong.
    script([&] {
      upgrade_ = Reply::json(upgrade_json(0, 18, dir));
      manifest_ = Reply::json(manifest_json("1.2.0", package_url(), *signature_));
      c.script();
    });
    const auto result = check();
    ASSERT_FALSE(result) << c.name;
    EXPECT_STREQ(result.error().code, c.code) << c.name << ": " << result.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    EXPECT_FALSE(result.error().message.empty()) << c.name;
    EXPECT_EQ(result.error().retryable, c.retryable) << c.name;
  }
  // An equal version is accepted.
  script([&] { manifest_ = Reply::json(manifest_json("1.1.0", package_url(), *signature_)); });
  EXPECT_TRUE(check());
}

TEST_F(UpdateServerTest, AnInvalidRunningVersionAndASilentServerFailTheCheck) {
  manager_ = make_manager("one.two");
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The current application version is invalid.");

  manager_ = make_manager();
  manager_->set_request_limit(std::chrono::milliseconds(300));
  // Silent mode takes the request but sends no answer, so it is the 300 ms request limit that ends
  // this check.
  script([&] { upgrade_.mode = Reply::Mode::silent; });
  result = check();
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, updates::codes::kCheckFailed);
  EXPECT_TRUE(result.error().retryable);
}

// Follows one manager through the whole life of a block: set by a forced offer, kept through a
// busy refusal and a server error, and lifted by an optional offer. The invalidate callback is
// expected whenever a check ends with the block in place, whether the check itself succeeded or
// not.
TEST_F(UpdateServerTest, AForcedUpdateBlocksAndPersistsAndALaterOptionalOneLiftsTheBlock) {
  int invalidations = 0;
  const auto invalidate = [&] { ++invalidations; };
  script([&] { upgrade_ = Reply::json(upgrade_json(1, 18, server_->url("/updates/"))); });
  const auto forced = updates::check_update(*manager_, base(), std::nullopt, std::nullopt, invalidate);
  ASSERT_TRUE(forced) << forced.error().debug();
  EXPECT_TRUE(forced->update->mandatory && forced->update->mandatory_blocked);
  EXPECT_TRUE(manager_->mandatory_blocked());
  EXPECT_EQ(updates_test::read_file(manager_->mandatory_path()), R"({"inner_version":18,"channel":"stable"})");
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(server_->requests()[0].header("x-lang"), "en");
  // A second manager over the same data directory stands for the next start; it makes no request,
  // so its block can come only from the file.
  EXPECT_TRUE(UpdateManager(dir_.path() / "data", manager_->updater().settings()).mandatory_blocked())
      << "the next start is blocked too";

  // A check refused as busy still invalidates while the block holds.
  package_gate_ = std::make_shared<Gate>();
  auto download = std::async(std::launch::async, [&] { return manager_->download(recording_host()); });
  // Without this wait the check below could run before the download has begun and would then not
  // be refused as busy.
  package_gate_->wait_for_waiter();
  const auto busy = updates::check_update(*manager_, base(), std::nullopt, std::nullopt, invalidate);
  ASSERT_FALSE(busy);
  EXPECT_STREQ(busy.error().code, updates::codes::kBusy);
  EXPECT_EQ(invalidations, 2);
  package_gate_->open();
  ASSERT_TRUE(download.get());
  script([&] { package_gate_.reset(); });

  // A failing check keeps the block and still invalidates.
  script([&] { upgrade_ = Reply::text(500, "down"); });
  EXPECT_FALSE(updates::check_update(*manager_, base(), std::nullopt, std::nullopt, invalidate));
  EXPECT_EQ(invalidations, 3);

  // The version and inner version stay the same and only forceUpdate falls to 0, which is enough
  // to lift the block and delete its file.
  script([&] { upgrade_ = Reply::json(upgrade_json(0, 18, server_->url("/updates/"))); });
  ASSERT_TRUE(updates::check_update(*manager_, base(), std::nullopt, std::nullopt, invalidate));
  EXPECT_FALSE(manager_->mandatory_blocked());
  EXPECT_FALSE(fs::exists(manager_->mandatory_path()));
  EXPECT_EQ(invalidations, 3) << "a check that lifts the block does not invalidate";

  // A null data member with code 0 means no update, not an error. The directory test at the end
  // shows that lifting the block removed just the file.
  script([&] { upgrade_ = Reply::json(R"({"code":0,"data":null})"); });
  const auto none = updates::check_update(*manager_, base(), std::nullopt, std::nullopt, invalidate);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(), R"({"update":null,"packageState":"missing","warning":null})");
  EXPECT_TRUE(fs::is_directory(manager_->mandatory_path().parent_path()));
}

TEST_F(UpdateServerTest, AForcedBlockStaysWhenTheFileCannotBeWritten) {
  fs::create_directories(dir_.path() / "data");
  // A plain file named updates makes it impossible to create the directory of mandatory.json. The
  // check then reports the file error, yet the block holds in memory, so a failed write does not
  // undo a forced update.
  updates_test::write_file(dir_.path() / "data" / "updates", "a file where the directory belongs");
  script([&] { upgrade_ = Reply::json(upgrade_json(1, 18, server_->url("/updates/"))); });
  const auto result = check();
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, "FILE_OPERATION_FAILED");
  EXPECT_FALSE(result.error().retryable);
  EXPECT_TRUE(manager_->mandatory_blocked());
}

// Only a file that parses whole, names the channel exactly stable and holds an inner version above
// 17 blocks; member order and extra members do not matter. So 18 and 99 block and 17 does not.
// 4294967296 is 2^32, one more than 32 unsigned bits can hold, and does not block despite being
// larger.
TEST(MandatoryFile, TheStartValueFollowsTheFile) {
  const struct {
    const char *contents;  // nullptr: a directory in place of the file
    bool blocked;
  } cases[] = {
      {R"({"inner_version":18,"channel":"stable"})", true},
      {R"( {"channel":"stable","inner_version":99,"extra":1} )", true},
      {R"({"inner_version":17,"channel":"stable"})", false},
      {R"({"inner_version":18,"channel":"Stable"})", false},
      {R"({"inner_version":18})", false},
      {R"({"inner_version":-18,"channel":"stable"})", false},
      {R"({"inner_version":4294967296,"channel":"stable"})", false},
      {R"({"inner_version":18,"channel":"stable"} x)", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "updates" / "stable" / "mandatory.json";
    fs::create_directories(file.parent_path());
    if (c.contents) {
      updates_test::write_file(file, c.contents);
    } else {
      fs::create_directory(file);
    }
    EXPECT_EQ(UpdateManager(dir.path(), {}).mandatory_blocked(), c.blocked) << (c.contents ? c.contents : "directory");
    EXPECT_TRUE(fs::exists(file)) << "a start never deletes the file";
  }
}

TEST_F(UpdateServerTest, DownloadSendsProgressPerChunkAndKeepsOnlyAVerifiedPackage) {
  for (const bool chunked : {false, true}) {
    manager_ = make_manager();
    progress_.clear();
    script([&] { package_reply_.mode = chunked ? Reply::Mode::chunked : Reply::Mode::normal; });
    ASSERT_TRUE(check());
    const auto host = recording_host();
    const auto downloaded = updates::download_update(*manager_, host, std::nullopt);
    ASSERT_TRUE(downloaded) << downloaded.error().debug();
    EXPECT_TRUE(manager_->is_ready());
    ASSERT_FALSE(progress_.empty());
    std::uint64_t last = 0;
    for (const auto &p : progress_) {
      EXPECT_EQ(p.version, "1.2.0");
      EXPECT_GT(p.downloaded_bytes, last);
      last = p.downloaded_bytes;
      // A chunked reply carries no Content-Length, so the total is unknown and shows as null in
      // the JSON.
      EXPECT_EQ(p.total_bytes, chunked ? std::nullopt : std::optional<std::uint64_t>(package_->size()));
    }
    EXPECT_EQ(last, package_->size());
    if (chunked) {
      EXPECT_EQ(progress_.back().to_json().dump(), R"({"version":"1.2.0","downloadedBytes":)" +
                                                       std::to_string(package_->size()) + R"(,"totalBytes":null})");
    }

    const auto events = progress_.size();
    EXPECT_TRUE(manager_->download(host)) << "a second download is a cache hit";
    EXPECT_EQ(progress_.size(), events);
    const auto again = check();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->package_state, updates::PackageState::ready) << "the same release keeps its package";
  }
  // The same package signed in the legacy form: version and URL are unchanged, only the signature
  // text differs, and that alone makes it another release.
  script([&] { manifest_ = Reply::json(manifest_json("1.2.0", package_url(), key_->sign(*package_, true))); });
  const auto resigned = check();
  ASSERT_TRUE(resigned);
  EXPECT_EQ(resigned->package_state, updates::PackageState::missing) << "a new signature drops the package";
  EXPECT_FALSE(manager_->is_ready());
}

// Signatures are judged at download, not at the check: each check here succeeds with the bad
// signature, and the download that follows must fail, be retryable and leave no package ready.
TEST_F(UpdateServerTest, EveryBadSignatureOrAnswerFailsTheDownloadAndKeepsNothing) {
  std::string flipped = *package_;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string good = *signature_;
  // Works on the decoded signature file, since the release carries Base64 of the whole file, and
  // wraps the result again so that the outer encoding stays valid.
  const auto edit = [&](const std::function<void(std::string &)> &change) {
    std::string file = *updates::decode_base64(good);
    change(file);
    return updates::encode_base64(file);
  };
  // Both timestamps have 11 characters, so only the text of the trusted comment changes; the
  // second signature in the file covers that text and no longer fits.
  const std::string tampered_comment =
      edit([](std::string &f) { f.replace(f.find("timestamp:1"), 11, "timestamp:9"); });
  // The second line of the signature file is 100 Base64 characters for 74 bytes: 2 of algorithm, 8
  // of key id, 64 of signature. Byte 5 falls in the key id, bytes 2 to 9, so only the id changes
  // and the line keeps its length.
  const std::string other_id = edit([](std::string &f) {
    const auto start = f.find('\n') + 1;
    std::string line = *updates::decode_base64(f.substr(start, 100));
    line[5] ^= 0x10;
    f.replace(start, 100, updates::encode_base64(line));
  });
  struct Case {
    const char *name;
    std::string signature;
    Reply package;
    std::string message_part;
  };
  Reply big = Reply::text(200, std::string(1 << 20, 'z'));
  big.body_repeat = 5;  // announced 5 MiB, over the 4 MiB limit
  const std::vector<Case> cases = {
      {"flipped bit", good, Reply::text(200, flipped), "signature"},
      {"other key", other_key_->sign(*package_), Reply::text(200, *package_), "another key"},
      {"other key, legacy", other_key_->sign(*package_, true), Reply::text(200, *package_), "another key"},
      {"key id mismatch", other_id, Reply::text(200, *package_), "another key"},
      {"tampered trusted comment", tampered_comment, Reply::text(200, *package_), "trusted comment"},
      {"truncated Base64", good.substr(0, good.size() - 2), Reply::text(200, *package_), "Base64"},
      {"status 404", good, Reply::text(404, "missing"), "Download request failed with status: 404"},
      {"Content-Length over the limit", good, big, "larger than"},
  };
  for (const Case &c : cases) {
    manager_ = make_manager();
    progress_.clear();
    script([&] {
      manifest_ = Reply::json(manifest_json("1.2.0", package_url(), c.signature));
      package_reply_ = c.package;
    });
    ASSERT_TRUE(check()) << c.name;
    const auto result = manager_->download(recording_host());
    ASSERT_FALSE(result) << c.name;
    EXPECT_STREQ(result.error().code, updates::codes::kDownloadFailed) << c.name;
    EXPECT_TRUE(result.error().retryable) << c.name;
    EXPECT_THAT(result.error().message, HasSubstr(c.message_part)) << c.name;
    EXPECT_FALSE(manager_->is_ready()) << c.name;
    // The announced length alone must cause the refusal, before any of the body is taken in, so no
    // progress may appear.
    if (std::string(c.name) == "Content-Length over the limit") {
      EXPECT_TRUE(progress_.empty());
    }
  }
}

TEST_F(UpdateServerTest, TheRequestLimitBoundsTheConnectionNotTheWholeDownload) {
  manager_->set_request_limit(std::chrono::milliseconds(400));
  ASSERT_TRUE(check());
  script([&] {
    // Rounding up gives at most eight pieces: 800 bytes would go out as seven chunks of 101 and
    // one of 93. Together they outlast the 400 ms request limit, while each 150 ms pause stays
    // under the 1 s stall limit.
    package_reply_.slow_chunk = package_->size() / 8 + 1;
    package_reply_.slow_interval = std::chrono::milliseconds(150);  // ~1.2 s in all, never stalling
  });
  const auto slow = manager_->download(recording_host());
  EXPECT_TRUE(slow) << slow.error().debug();

  manager_ = make_manager();
  ASSERT_TRUE(check());
  script([&] {
    package_reply_.mode = Reply::Mode::silent;  // connected, then nothing: stalls past the 1 s limit
  });
  const auto stalled = manager_->download(recording_host());
  ASSERT_FALSE(stalled);
  EXPECT_STREQ(stalled.error().code, updates::codes::kDownloadFailed);
}

TEST_F(UpdateServerTest, DownloadAndInstallWithoutASessionOrPackageAreRefused) {
  const auto host = recording_host();
  int marks = 0;
  // Both refused installs run this callback, while the refused download takes none, which gives
  // the 2 marks expected at the end.
  const auto mark = [&]() -> VoidResult {
    ++marks;
    return {};
  };
  auto result = updates::download_update(*manager_, host, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, updates::codes::kNotAvailable);
  EXPECT_TRUE(progress_.empty());
  result = updates::install_update(*manager_, host, std::nullopt, mark);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, updates::codes::kNotAvailable);
  ASSERT_TRUE(check());
  result = updates::install_update(*manager_, host, std::nullopt, mark);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().to_json_text(),
      R"({"code":"UPDATE_NOT_READY","message":"Download and confirm the update before installing it.","retryable":false})");
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateServerTest, InstallPutsTheNewTreeInPlaceAndRestartsOrKeepsThePackageOnFailure) {
  // A signed package that the installer refuses: the release stays ready for another try.
  const std::string bad = updates_test::make_zip({{"../escape", "x"}});
  script([&] {
    manifest_ = Reply::json(manifest_json("1.2.0", package_url(), key_->sign(bad)));
    package_reply_ = Reply::text(200, bad);
  });
  ASSERT_TRUE(check());
  // The download succeeds because the signature matches these bytes; it says nothing about the
  // entry paths, which are examined when installing.
  ASSERT_TRUE(manager_->download(recording_host()));
  int marks = 0;
  const auto mark = [&]() -> VoidResult {
    ++marks;
    // The error returned here must not replace the install error; the code expected below is the
    // install's own.
    return fail("STORAGE_INIT_FAILED", "ignored");
  };
  auto result = updates::install_update(*manager_, recording_host(), std::nullopt, mark);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, updates::codes::kInstallFailed);
  EXPECT_TRUE(result.error().retryable);
  EXPECT_TRUE(manager_->is_ready());
  EXPECT_EQ(marks, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));

  script([&] {
    manifest_ = Reply::json(manifest_json("1.2.0", package_url(), *signature_));
    package_reply_ = Reply::text(200, *package_);
  });
  ASSERT_TRUE(check());
  ASSERT_TRUE(manager_->download(recording_host()));
  result = updates::install_update(*manager_, recording_host(), std::nullopt, mark);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(manager_->is_ready());
  const fs::path tree = updates::current_tree(dir_.path() / "install");
  EXPECT_EQ(updates_test::read_file(tree / "share/VERSION"), "1.2.0");
  // Still 1, from the failed attempt: a successful install does not call mark.
  EXPECT_EQ(marks, 1);

  // The exit path installs without a restart.
  ASSERT_TRUE(check());
  ASSERT_TRUE(manager_->download(recording_host()));
  ASSERT_TRUE(manager_->install(recording_host(), false));
  EXPECT_EQ(restarts_, 1);
  // Installing the same version again produces a new tree path rather than reusing the one in
  // place.
  EXPECT_NE(updates::current_tree(dir_.path() / "install"), tree);
}

TEST_F(UpdateServerTest, OneUpdateOperationRunsAtATime) {
  // Starts a check, a download and an install while one operation is held at a gate, and expects
  // the busy error from all three. The lambdas borrow host by reference, which works because the
  // futures are read before this function returns; i is copied since the loop changes it.
  const auto expect_all_busy = [&](const char *running) {
    const auto host = recording_host();
    std::vector<std::future<NativeError>> others;
    for (int i = 0; i < 3; ++i) {
      others.push_back(std::async(std::launch::async, [&, i]() -> NativeError {
        if (i == 0) return check().error();
        if (i == 1) return manager_->download(host).error();
        return manager_->install(host, false).error();
      }));
    }
    for (auto &f : others) {
      const NativeError e = f.get();
      EXPECT_EQ(e.to_json_text(),
                R"({"code":"UPDATE_BUSY","message":"Another update operation is running.","retryable":true})")
          << "while " << running << " runs";
    }
  };

  // Many checks at once: exactly one reaches the server.
  upgrade_gate_ = std::make_shared<Gate>();
  std::vector<std::future<Result<updates::UpdateCheckResult>>> checks;
  for (int i = 0; i < 8; ++i) checks.push_back(std::async(std::launch::async, [&] { return check(); }));
  upgrade_gate_->wait_for_waiter();
  expect_all_busy("a check");
  upgrade_gate_->open();
  int admitted = 0;
  for (auto &c : checks) {
    const auto r = c.get();
    if (r) {
      ++admitted;
    } else {
      EXPECT_STREQ(r.error().code, updates::codes::kBusy);
    }
  }
  EXPECT_EQ(admitted, 1);
  // One upgrade and one manifest request: the refused checks did not reach the server.
  EXPECT_EQ(server_->request_count(), 2u);
  script([&] { upgrade_gate_.reset(); });

  package_gate_ = std::make_shared<Gate>();
  const auto host = recording_host();
  auto download = std::async(std::launch::async, [&] { return manager_->download(host); });
  package_gate_->wait_for_waiter();
  expect_all_busy("a download");
  package_gate_->open();
  ASSERT_TRUE(download.get());

  install_gate_ = std::make_shared<Gate>();
  auto install = std::async(std::launch::async, [&] { return manager_->install(host, false); });
  install_gate_->wait_for_waiter();
  expect_all_busy("an install");
  install_gate_->open();
  ASSERT_TRUE(install.get());
  EXPECT_TRUE(check()) << "once the last one ended the next is admitted";
}

TEST_F(UpdateServerTest, AHolderThatFailsWhileHoldingTheSessionMakesItUnavailable) {
  ASSERT_TRUE(check());
  // The exception leaves the scope while the lock is held, so the lock is destroyed during
  // unwinding. That makes the session unavailable to later operations, since its holder may have
  // left it half changed.
  try {
    auto lock = manager_->lock_session();
    ASSERT_TRUE(lock);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error &) {
  }
  EXPECT_FALSE(manager_->is_ready());
  // All three calls run while the list is built, before the first comparison, so this also shows
  // that one refused call does not restore the state for the next.
  for (const auto &result :
       {manager_->download(recording_host()), manager_->install(recording_host(), false), manager_->close_session()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_json_text(),
              R"({"code":"UPDATE_STATE_UNAVAILABLE","message":"Update state is unavailable.","retryable":false})");
  }
}

TEST_F(UpdateServerTest, EveryOperationLeavesItsTraceLines) {
  // Capture starts before the first operation and ends after the last, since the lines are written
  // as the operations run. No package was downloaded, which makes the install fail and yields a
  // failed line to match.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(check());
  EXPECT_FALSE(manager_->install(recording_host(), true));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[pc-update] operation=check_update status=started\n"));
  EXPECT_THAT(err,
              testing::ContainsRegex(R"(\[pc-update\] operation=check_update status=succeeded elapsed_ms=[0-9]+)"));
  // The trace writes the state as Missing, whereas the JSON result writes missing.
  EXPECT_THAT(err, HasSubstr("[pc-update] check_result available=true version=1.2.0 package_state=Missing "
                             "mandatory_blocked=false warning_code=none\n"));
  EXPECT_THAT(
      err,
      testing::ContainsRegex(
          R"(operation=install_update status=failed elapsed_ms=[0-9]+ error_code=UPDATE_NOT_READY retryable=false)"));
}

}  // namespace

namespace {

// Here the manager takes its directory from the store, so the file must be found under the store's
// own root. The settings checked at the end come from from_storage itself: nothing in the test
// supplies them.
TEST(MandatoryFile, TheApplicationsManagerReadsItUnderTheStoresRoot) {
  TempDir dir;
  const fs::path file = dir.path() / "updates" / "stable" / "mandatory.json";
  fs::create_directories(file.parent_path());
  updates_test::write_file(file, R"({"inner_version":18,"channel":"stable"})");
  const storage::StorageManager store(dir.path());
  UpdateManager manager = UpdateManager::from_storage(store);
  EXPECT_TRUE(manager.mandatory_blocked());
  EXPECT_EQ(manager.mandatory_path(), file);
  EXPECT_EQ(manager.updater().settings().current_version, "1.1.0");
  EXPECT_EQ(manager.updater().settings().target, "linux");
  EXPECT_TRUE(manager.updater().settings().install.root.empty()) << "a test binary is no installed tree";
}

}  // namespace
