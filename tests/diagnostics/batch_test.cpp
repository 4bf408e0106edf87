// Batches of the web interface: reading, limits, entry rules, all or nothing.
#include <gtest/gtest.h>

#include "diagnostics/batch.h"
#include "diagnostics/shared.h"
#include "test_util.h"

namespace diagnostics {
namespace {

using test::TempDir;

// A valid entry, from which the tests change one thing at a time. Its "page-session" is only what
// the page claims: the log puts its own session id in its place.
Entry web_entry(Level level = Level::info) {
  return Entry{"2025-01-02T03:04:05.678+01:00",
               level,
               "frontend",
               "reader",
               "reader.page.turned",
               "page-session",
               std::nullopt,
               {{"page", 3}}};
}

// A generous limit, so that a slow machine does not turn a flush into a failed test.
Options quick() {
  Options options;
  options.flush_wait = std::chrono::seconds(20);
  return options;
}

// Pads the metadata so the entry serialises to exactly `length` bytes.
Entry padded(std::size_t length) {
  Entry entry = web_entry();
  entry.metadata = {{"pad", ""}};
  // The size is measured with an empty pad, so the key, quotes and braces are already counted, and
  // 'p' needs no escaping, so each one adds exactly one byte. The length must not be below the
  // bare entry's size, or the unsigned subtraction wraps round.
  entry.metadata["pad"] = std::string(length - entry.serialize().size(), 'p');
  return entry;
}

TEST(Batch, ReadsObjectAndArrayFormsAndRefusesMalformedEntries) {
  auto object = nlohmann::json::parse(R"({"timestamp":"2025-01-02T03:04:05Z","level":"warn","source":"frontend",
      "module":"m","event":"e","operationId":null,"metadata":{"a":1}})");
  auto entry = entry_from_json(object);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->level, Level::warn);
  // A missing sessionId becomes empty text, while a null operationId becomes no value at all.
  EXPECT_EQ(entry->session_id, "");
  EXPECT_EQ(entry->operation_id, std::nullopt);
  EXPECT_EQ(entry->metadata, (nlohmann::json{{"a", 1}}));

  // The array form goes by position. Seven elements leave the metadata null; further down, four
  // are too few and nine too many.
  auto array = entry_from_json(nlohmann::json::parse(R"(["t","error","frontend","m","e","s","op"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->operation_id, "op");
  EXPECT_TRUE(array->metadata.is_null());

  // Each text has one defect: a missing event, an unknown level, an unknown member, a wrong type,
  // a wrong number of elements, or a repeated member.
  const char *refused[] = {
      R"({"timestamp":"t","level":"info","source":"s","module":"m"})",
      R"({"timestamp":"t","level":"trace","source":"s","module":"m","event":"e"})",
      R"({"timestamp":"t","level":"info","source":"s","module":"m","event":"e","extra":1})",
      R"({"timestamp":1,"level":"info","source":"s","module":"m","event":"e"})",
      R"({"timestamp":"t","level":"info","source":"s","module":"m","event":"e","operationId":5})",
      R"(["t","info","frontend","m"])",
      R"(["t","info","frontend","m","e","s",null,{},"ninth"])",
      R"("text")",
      // A member given twice: only the text shows it, the parsed value keeps the last one.
      R"({"timestamp":"t","level":"info","source":"s","module":"m","event":"e","event":"f"})",
      R"({"timestamp":"t","level":"info","source":"s","module":"m","event":"e","metadata":1,"metadata":2})",
  };
  // The entries are checked as payload text, since the repeated members can only be seen there.
  // The "dropped" member beside them must not disturb the reading.
  auto payload = [](std::string_view entries) { return R"({"dropped":1,"entries":[)" + std::string(entries) + "]}"; };
  for (const char *text : refused) EXPECT_FALSE(entries_from_payload(payload(text), "entries")) << text;
  // One bad entry refuses the whole list, and a value that is not an array is refused even when it
  // is empty.
  EXPECT_FALSE(entries_from_json(nlohmann::json::parse(R"([{"bad":1}])")));
  EXPECT_FALSE(entries_from_json(nlohmann::json::object()));

  // Repeats inside metadata are the metadata's own; an entry given twice is two entries.
  const std::string accepted = R"({"timestamp":"t","level":"info","source":"s","module":"m","event":"e",)"
                               R"("metadata":{"a":1,"a":2}})";
  auto read = entries_from_payload(payload(accepted + "," + accepted), "entries");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  // Inside metadata a repeated key is allowed, and the last value wins.
  EXPECT_EQ((*read)[0].metadata, (nlohmann::json{{"a", 2}}));
  EXPECT_FALSE(entries_from_payload(R"({"entries":"none"})", "entries"));
  EXPECT_FALSE(entries_from_payload(R"({"other":[]})", "entries"));
}

TEST(Batch, CountAndSizeLimitsAtTheirBoundaries) {
  TempDir dir;
  auto log = Diagnostics::start(dir.path(), quick());
  // 1024 entries are still accepted; the limit includes its boundary.
  EXPECT_TRUE(log.append(std::vector<Entry>(1024, web_entry(Level::debug)), 0));
  std::vector<Entry> too_many(1025, web_entry(Level::debug));
  // This source would be refused as an invalid entry. Getting LOG_INVALID_BATCH instead shows that
  // the count is checked before any entry is looked at.
  too_many[0].source = "native";
  auto refused = log.append(too_many, 9);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "LOG_INVALID_BATCH");
  EXPECT_EQ(refused.error().message, "Diagnostic logging operation failed.");
  EXPECT_FALSE(refused.error().retryable);

  // A list of exactly 262,144 bytes: 31 entries of 8,191 bytes, the separators and brackets,
  // and one entry that takes up the remainder.
  std::vector<Entry> full(31, padded(8191));
  // 31 entries of 8,191 bytes, 30 commas and 2 brackets make 253,953 bytes, and the next comma
  // makes 253,954. That leaves 8,190 for the last entry, which is within the limit for a single
  // entry.
  std::size_t used = serialize_entries(full).size() + 1;  // the next comma
  full.push_back(padded(262'144 - used));
  ASSERT_EQ(serialize_entries(full).size(), 262'144u);
  EXPECT_TRUE(log.append(full, 0));
  // One byte more makes the list 262,145 bytes, while the entry itself, at 8,191, is still
  // allowed.
  full.back() = padded(262'144 - used + 1);
  // A name with a space breaks the entry rules, so the batch code expected below shows that the
  // list's size is checked first.
  full.front().module = "not allowed";
  EXPECT_STREQ(log.append(full, 0).error().code, "LOG_INVALID_BATCH");

  EXPECT_TRUE(log.append({padded(8192)}, 0));
  // A single entry over 8,192 bytes is an entry error, not a batch error, since the list as a
  // whole is far below its limit.
  EXPECT_STREQ(log.append({padded(8193)}, 0).error().code, "LOG_INVALID_ENTRY");
  ASSERT_TRUE(log.flush());
  // Accepted lines over the line limit once stamped and redacted lose their metadata.
  auto records = test::session_records(dir.path());
  ASSERT_FALSE(records.empty());
  // The last record is the 8,192-byte entry, the last one accepted before the flush.
  EXPECT_EQ(records.back()["metadata"], (nlohmann::json{{"truncated", true}}));
}

TEST(Batch, EntryRules) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Entry &);
    bool accepted;
  };
  // Names may have 1 to 128 bytes, counted in bytes and limited to ASCII letters, digits, dot,
  // dash and underscore. An operation id has to be a UUID in one of four written forms, so empty
  // text is refused although a missing id is fine. The timestamp needs its offset.
  const Case cases[] = {
      {"valid", [](Entry &) {}, true},
      {"128-byte names", [](Entry &e) { e.module = e.event = std::string(128, 'a'); }, true},
      {"allowed punctuation", [](Entry &e) { e.event = "A-z_0.9"; }, true},
      {"129-byte module", [](Entry &e) { e.module = std::string(129, 'a'); }, false},
      {"empty event", [](Entry &e) { e.event = ""; }, false},
      {"space", [](Entry &e) { e.event = "a b"; }, false},
      {"slash", [](Entry &e) { e.module = "a/b"; }, false},
      {"colon", [](Entry &e) { e.event = "a:b"; }, false},
      {"non-ASCII letter", [](Entry &e) { e.module = "bücher"; }, false},
      {"native source", [](Entry &e) { e.source = "native"; }, false},
      {"uuid hyphenated upper", [](Entry &e) { e.operation_id = "0F1E2D3C-4B5A-4697-8877-665544332211"; }, true},
      {"uuid simple", [](Entry &e) { e.operation_id = "0f1e2d3c4b5a46978877665544332211"; }, true},
      {"uuid braced", [](Entry &e) { e.operation_id = "{0f1e2d3c-4b5a-4697-8877-665544332211}"; }, true},
      {"uuid urn", [](Entry &e) { e.operation_id = "urn:uuid:0f1e2d3c-4b5a-4697-8877-665544332211"; }, true},
      {"not a uuid", [](Entry &e) { e.operation_id = "op-1"; }, false},
      {"empty operation id", [](Entry &e) { e.operation_id = ""; }, false},
      {"timestamp without offset", [](Entry &e) { e.timestamp = "2025-01-02T03:04:05"; }, false},
      {"date alone", [](Entry &e) { e.timestamp = "2025-01-02"; }, false},
  };
  TempDir dir;
  auto log = Diagnostics::start(dir.path(), quick());
  for (const auto &c : cases) {
    Entry entry = web_entry();
    c.change(entry);
    auto result = log.append({entry}, 0);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    // The error may only be read when the append really failed; a wrongly accepted entry has
    // already been reported above.
    if (!c.accepted && !result) {
      EXPECT_STREQ(result.error().code, "LOG_INVALID_ENTRY") << c.name;
    }
  }
}

TEST(Batch, RefusalChangesNothingAndAcceptanceStampsAndCounts) {
  TempDir dir;
  auto log = Diagnostics::start(dir.path(), quick());
  ASSERT_TRUE(log.append({web_entry()}, 5));
  std::vector<Entry> batch(600, web_entry());
  // The bad entry has 500 good ones before it. If entries were written while being checked, those
  // would turn up in the record count below.
  batch[500].event = "bad event";
  EXPECT_FALSE(log.append(batch, 99));
  // The refused batch's 99 is not taken over either.
  EXPECT_EQ(log.status().frontend_dropped, 5u);
  ASSERT_TRUE(log.append({}, 3));
  // The count replaces the previous one and is not added to it: 3, not 8. An empty batch is enough
  // to report it.
  EXPECT_EQ(log.status().frontend_dropped, 3u);
  ASSERT_TRUE(log.append({web_entry(Level::debug), web_entry(Level::error)}, 0));
  EXPECT_EQ(log.status().frontend_dropped, 0u);
  ASSERT_TRUE(log.flush());
  auto records = test::session_records(dir.path());
  // Of the three accepted entries, only the info and the error one are written. The debug entry is
  // accepted but leaves no record.
  ASSERT_EQ(records.size(), 2u);
  for (const auto &record : records) {
    EXPECT_EQ(record["sessionId"], log.status().session_id);
    EXPECT_EQ(record["source"], "frontend");
  }
  EXPECT_EQ(records[1]["level"], "error");
}

}  // namespace
}  // namespace diagnostics
