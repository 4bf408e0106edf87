/*
 * Wraps SQLite handles in move-only owners and turns result codes into error results. A connection
 * opens the database and prepares statements; a statement is bound, stepped, read column by column
 * and reset before it is bound again. A transaction borrows a connection and ends with either its
 * commit or the rollback in its destructor. Moved-from owners hold null, which the SQLite release
 * functions accept as a no-op.
 */
#include "support/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace support::sqlite {
namespace {

// The handle's message describes its latest failed call, so it must be read before another call on
// the same connection replaces it. Without a handle only the general text for the code is left.
NativeError database_error(sqlite3 *db, int rc) {
  if (db != nullptr) return NativeError::from_database(sqlite3_errmsg(db));
  return NativeError::from_database(sqlite3_errstr(rc));
}

}  // namespace

Statement::Statement(Statement &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement &Statement::operator=(Statement &&other) noexcept {
  if (this != &other) {
    // The statement held so far is released first, or it would leak; the self-assignment test
    // keeps this from finalizing the one to be kept.
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

VoidResult Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(database_error(db_, rc));
}

VoidResult Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(statement_, index, value));
}

VoidResult Statement::bind(int index, double value) { return check(sqlite3_bind_double(statement_, index, value)); }

VoidResult Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the viewed text may go
  // away before step(). The explicit size means no terminating NUL is needed.
  return check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

VoidResult Statement::bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(statement_, index)); }

Result<bool> Statement::step() {
  // Does not go through check(), which would treat SQLITE_ROW and SQLITE_DONE as failures.
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(database_error(db_, rc));
}

VoidResult Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

VoidResult Statement::reset() {
  // The result of the reset repeats the error of the last step, which step() has already returned,
  // so it is dropped. A reset alone keeps the old bindings; after clearing them, a parameter that
  // is not bound again reads as NULL.
  sqlite3_reset(statement_);
  return check(sqlite3_clear_bindings(statement_));
}

int Statement::column_count() const { return sqlite3_column_count(statement_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(statement_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(statement_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its length because the fetch may convert the value and change its
  // byte count. Using that count keeps embedded NUL bytes; a NULL column gives an empty string.
  const auto *text = sqlite3_column_text(statement_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char *>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // The type is asked before the value is read, since a converting read can make a later type
  // query meaningless.
  if (is_null(index)) return std::nullopt;
  return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (is_null(index)) return std::nullopt;
  return column_int64(index);
}

Result<Connection> Connection::open(const std::filesystem::path &path, OpenFlags flags) {
  int open_flags = SQLITE_OPEN_NOMUTEX;
  open_flags |= flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (flags.create) open_flags |= SQLITE_OPEN_CREATE;
  if (flags.uri) open_flags |= SQLITE_OPEN_URI;
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, open_flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The error is built first because
    // the message belongs to that handle, which must still be closed.
    NativeError error = database_error(db, rc);
    sqlite3_close(db);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Connection::Connection(Connection &&other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
  if (this != &other) {
    // The v2 close waits for statements that are still open, so a statement that outlives its
    // connection can still be finalized.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

VoidResult Connection::execute(Sql sql) {
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
  std::string text(sql.text());
  char *message = nullptr;
  // Execution stops at the first failing statement; those before it keep their effect unless a
  // transaction undoes them. SQLite allocates the message, so sqlite3_free must release it.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(NativeError::from_database(std::move(error)));
}

Result<Statement> Connection::prepare(Sql sql) {
  sqlite3_stmt *statement = nullptr;
  // No tail pointer is passed, so only the first statement of the text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.text().data(), static_cast<int>(sql.text().size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(database_error(db_, rc));
  }
  return Statement(db_, statement);
}

VoidResult Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // A timeout of zero or less turns waiting for locks off.
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc == SQLITE_OK) return {};
  return fail(database_error(db_, rc));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// The low byte is the primary code: the extended code 2067 gives 2067 & 0xff = 19. Ask right after
// the failure, before another call changes it.
int Connection::last_error_code() const { return sqlite3_errcode(db_) & 0xff; }

Result<Transaction> Transaction::begin(Connection &connection) {
  // A deferred transaction takes no lock until its first read or write, so a busy error can come
  // from a later statement. SQLite refuses a BEGIN inside an open transaction.
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return fail(begun.error());
  return Transaction(connection);
}

// The source gives up its pointer, so only the new object rolls back. The pointer refers to the
// Connection object itself, which must stay in place and alive until the transaction ends.
Transaction::Transaction(Transaction &&other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->execute("ROLLBACK");
}

VoidResult Transaction::commit() {
  // Clearing the pointer first keeps the destructor from rolling back again. It also means
  // commit() may be called only once, and not on a moved-from transaction.
  Connection *connection = std::exchange(connection_, nullptr);
  auto committed = connection->execute("COMMIT");
  // A failed COMMIT can leave the transaction open, so it is rolled back here; the caller gets the
  // COMMIT error, not the rollback's result.
  if (!committed) (void)connection->execute("ROLLBACK");
  return committed;
}

}  // namespace support::sqlite
