/*
 * Checks how stages and single events are recorded during a sign-in flow. trace_auth writes one
 * record before the body and one after it, and holds the flow id and stage in a per-thread context
 * that auth_event and nested stages pick up. Every test first creates a TraceCapture, which
 * installs itself as the observer, and then reads the records back in the order they were written.
 * The observer is a single global slot that the capture clears when it is destroyed, so two
 * captures must not be alive at once.
 */
#include <thread>

#include <gtest/gtest.h>

#include "auth/trace.h"
#include "auth/trace_capture.h"
#include "support/uuid.h"

namespace auth {
namespace {

using auth_test::TraceCapture;
using diagnostics::Level;

Result<int> ok_body() { return 7; }

TEST(TraceTest, TopLevelStagesGetFreshFlowIdsAndBracketTheBody) {
  TraceCapture capture;
  EXPECT_EQ(trace_auth(std::nullopt, stages::kStart, ok_body).value(), 7);
  EXPECT_EQ(trace_auth(std::nullopt, stages::kStart, ok_body).value(), 7);
  auto records = capture.named("auth.stage");
  // Two calls with two records each: 0 and 1 belong to the first call, 2 and 3 to the second.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].metadata["status"], "started");
  EXPECT_EQ(records[1].metadata["status"], "succeeded");
  EXPECT_TRUE(records[1].metadata["elapsedMs"].is_number_integer());
  EXPECT_FALSE(records[1].metadata.contains("errorCode"));
  std::string first = records[0].metadata["authFlowId"];
  EXPECT_TRUE(support::is_uuid(first));
  // Parsing and printing again must give the same text, so the id is already written in its
  // canonical form.
  EXPECT_EQ(first, support::Uuid::parse(first)->to_string());
  EXPECT_EQ(records[1].metadata["authFlowId"], first);
  EXPECT_NE(records[2].metadata["authFlowId"], first);
  for (auto &record : records) {
    EXPECT_EQ(record.metadata["stage"], "start");
    EXPECT_EQ(record.level, Level::info);
  }
  // The context is cleared once the outermost stage ends, or later records would be tied to a
  // finished flow.
  EXPECT_EQ(current_flow_id(), std::nullopt);
}

TEST(TraceTest, NestedStagesInheritTheFlowAndRestoreTheOuterStage) {
  TraceCapture capture;
  std::optional<std::string> inner_flow;
  auto result = trace_auth(std::string("flow-1"), stages::kCallback, [&]() -> Result<int> {
    // No flow id is passed, so the stage takes over flow-1 from the stage around it instead of
    // making a new one.
    auto inner = trace_auth(std::nullopt, stages::kExchange, [&]() -> Result<int> {
      inner_flow = current_flow_id();
      return 1;
    });
    // Written after the inner stage has closed, so it must carry the outer stage, callback, again.
    auth_event(events::kCallbackValidated, {{"status", "succeeded"}});
    return inner;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(inner_flow, "flow-1");
  using Seen = std::vector<std::pair<std::string, std::string>>;
  // Each pair holds "event:status" and the stage, which lets one comparison check the order, the
  // outcome and the nesting together.
  Seen seen;
  for (auto &record : capture.records()) {
    EXPECT_EQ(record.metadata["authFlowId"], "flow-1");
    seen.emplace_back(record.event + ":" + record.metadata.value("status", ""), record.metadata["stage"]);
  }
  EXPECT_EQ(seen, (Seen{{"auth.stage:started", "callback"},
                        {"auth.stage:started", "exchange"},
                        {"auth.stage:succeeded", "exchange"},
                        {"auth.callback.validated:succeeded", "callback"},
                        {"auth.stage:succeeded", "callback"}}));
}

TEST(TraceTest, FailingBodyIsRecordedAtErrorLevelAndReturnedUnchanged) {
  TraceCapture capture;
  auto result = trace_auth(std::nullopt, stages::kAccountRenewal, []() -> Result<int> {
    return fail_retryable("AUTH_REFRESH_FAILED", "The token refresh service is temporarily unavailable.");
  });
  ASSERT_FALSE(result);
  // Tracing must hand the body's error through untouched, including the retryable flag, because
  // callers decide by it.
  EXPECT_EQ(result.error(), NativeError::retryable_error("AUTH_REFRESH_FAILED",
                                                         "The token refresh service is temporarily unavailable."));
  auto records = capture.named("auth.stage");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, Level::error);
  EXPECT_EQ(records[1].metadata["status"], "failed");
  EXPECT_EQ(records[1].metadata["errorCode"], "AUTH_REFRESH_FAILED");
  EXPECT_EQ(records[1].metadata["retryable"], true);
  // The record identifies the failure by its code; the message text stays out of the trace.
  EXPECT_FALSE(records[1].metadata.contains("message"));
}

// The body returns a value in both calls, so the outcome has to be taken from the error inside the
// summary and not from the Result.
TEST(TraceTest, SummaryStageClosesFailedWhenTheSummaryCarriesAnError) {
  TraceCapture capture;
  models::AuthSessionSummary failed;
  failed.status = models::AuthSessionStatus::ReauthRequired;
  failed.error = models::AuthSessionError{"AUTH_SESSION_EXPIRED", "expired", false};
  ASSERT_TRUE(trace_auth_summary(std::nullopt, stages::kCallback,
                                 [&]() -> Result<models::AuthSessionSummary> { return failed; }));
  ASSERT_TRUE(trace_auth_summary(std::nullopt, stages::kCallback,
                                 []() -> Result<models::AuthSessionSummary> { return models::AuthSessionSummary{}; }));
  auto records = capture.named("auth.stage");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].metadata["status"], "failed");
  EXPECT_EQ(records[1].metadata["errorCode"], "AUTH_SESSION_EXPIRED");
  EXPECT_EQ(records[1].metadata["retryable"], false);
  EXPECT_EQ(records[1].level, Level::error);
  EXPECT_EQ(records[3].metadata["status"], "succeeded");
  EXPECT_TRUE(records[3].metadata["errorCode"].is_null());
  // The retryable key is present even when the stage succeeded.
  EXPECT_TRUE(records[3].metadata.contains("retryable"));
}

TEST(TraceTest, RecordsOutsideStagesCarryNoFlowAndUnwindingRestoresTheContext) {
  TraceCapture capture;
  // An event outside a stage is still recorded, but with no flow id or stage rather than with
  // empty ones.
  auth_event(events::kStateChanged,
             {{"previousStatus", "idle"}, {"nextStatus", "authorizing"}, {"errorCode", nullptr}});
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_FALSE(records[0].metadata.contains("authFlowId"));
  EXPECT_FALSE(records[0].metadata.contains("stage"));

  // The exception has to pass through trace_auth, and the check below shows that the context is
  // restored on that way out as well.
  EXPECT_THROW(trace_auth(std::string("f"), stages::kLogout, []() -> Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(current_flow_id(), std::nullopt);
}

TEST(TraceTest, ContextIsPerThread) {
  TraceCapture capture;
  // Starts with a value so that the final comparison proves the thread really overwrote it with
  // nullopt.
  std::optional<std::string> other_thread_flow = "unset";
  ASSERT_TRUE(trace_auth(std::string("main-flow"), stages::kStart, [&]() -> Result<int> {
    // Joined inside the body, so the other thread looks while main-flow is still active on this
    // one.
    std::thread([&] { other_thread_flow = current_flow_id(); }).join();
    return 0;
  }));
  EXPECT_EQ(other_thread_flow, std::nullopt);
}

}  // namespace
}  // namespace auth
