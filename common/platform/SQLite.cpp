/*
 * Wraps the SQLite C API in three RAII types. A connection checks the path and writability before
 * and after opening, installs either the owner's busy wait or the fixed time-out, and switches to
 * WAL. Statements come only from the connection. PrepareFirst splits a text at its first
 * statement, so Prepare can insist on exactly one and ExecuteScript can run each in turn. A
 * statement finalizes its own handle. A transaction drives BEGIN IMMEDIATE, COMMIT and ROLLBACK
 * through the connection's ExecuteScript, and every failure becomes an EDatabaseError carrying
 * SQLite's text.
 */
#include "common/platform/SQLite.h"

#include <sqlite3.h>

#include <utility>

#include "common/platform/Paths.h"

namespace korva {

namespace {

// Once a handle exists, the message is its latest error text; before a handle exists,
// sqlite3_errstr gives the generic text for the code.
[[noreturn]] void Raise(sqlite3* Db, int Result) {
  throw EDatabaseError(Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Result));
}

// Wait is the FBusyWait address the constructor registers. An exception cannot cross SQLite's C
// frames, so a throwing wait counts as giving up (0) and the statement fails as locked.
int CallBusyWait(void* Wait, int Count) {
  try {
    return (*static_cast<TSQLiteBusyWait*>(Wait))(Count) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// ---- TSQLiteStatement

TSQLiteStatement::TSQLiteStatement(TSQLiteStatement&& Other) noexcept
    : FDb(std::exchange(Other.FDb, nullptr)), FStmt(std::exchange(Other.FStmt, nullptr)) {}

// Self-move is skipped, since finalizing first would leave this object holding a dead handle.
// Other is emptied, so its own destructor later finalizes nullptr, which SQLite ignores.
TSQLiteStatement& TSQLiteStatement::operator=(TSQLiteStatement&& Other) noexcept {
  if (this != &Other) {
    sqlite3_finalize(FStmt);
    FDb = std::exchange(Other.FDb, nullptr);
    FStmt = std::exchange(Other.FStmt, nullptr);
  }
  return *this;
}

TSQLiteStatement::~TSQLiteStatement() { sqlite3_finalize(FStmt); }

void TSQLiteStatement::Check(int Result) const {
  if (Result != SQLITE_OK) Raise(FDb, Result);
}

int TSQLiteStatement::ParameterCount() const { return sqlite3_bind_parameter_count(FStmt); }

// An anonymous "?" parameter has no name and gives an empty string.
std::string TSQLiteStatement::ParameterName(int Index) const {
  const char* name = sqlite3_bind_parameter_name(FStmt, Index);
  if (!name) return {};
  // ":name", "@name", "$name" or "?NNN": drop the prefix character.
  return std::string(name + 1);
}

void TSQLiteStatement::BindNull(int Index) { Check(sqlite3_bind_null(FStmt, Index)); }
void TSQLiteStatement::BindInt64(int Index, int64_t Value) { Check(sqlite3_bind_int64(FStmt, Index, Value)); }
void TSQLiteStatement::BindDouble(int Index, double Value) { Check(sqlite3_bind_double(FStmt, Index, Value)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes, so Value may end once the call returns. The
// explicit length keeps embedded nul bytes and needs no terminator.
void TSQLiteStatement::BindText(int Index, std::string_view Value) {
  Check(sqlite3_bind_text64(FStmt, Index, Value.data(), Value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void TSQLiteStatement::BindBlob(int Index, std::string_view Bytes) {
  Check(sqlite3_bind_blob64(FStmt, Index, Bytes.data(), Bytes.size(), SQLITE_TRANSIENT));
}

// Any result other than ROW or DONE throws, for example when the busy wait gives up on a lock.
bool TSQLiteStatement::Step() {
  const int result = sqlite3_step(FStmt);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  // Leave the statement reusable; the error text stays readable until the next call.
  std::string message = sqlite3_errmsg(FDb);
  sqlite3_reset(FStmt);
  throw EDatabaseError(message);
}

void TSQLiteStatement::Reset() { sqlite3_reset(FStmt); }
bool TSQLiteStatement::ReadOnly() const { return sqlite3_stmt_readonly(FStmt) != 0; }

int TSQLiteStatement::ColumnCount() const { return sqlite3_column_count(FStmt); }

std::string TSQLiteStatement::ColumnName(int Index) const {
  const char* name = sqlite3_column_name(FStmt, Index);
  return name ? name : "";
}

std::string TSQLiteStatement::ColumnDeclType(int Index) const {
  const char* type = sqlite3_column_decltype(FStmt, Index);
  return type ? type : "";
}

TSQLiteType TSQLiteStatement::ColumnType(int Index) const {
  switch (sqlite3_column_type(FStmt, Index)) {
    case SQLITE_INTEGER: return TSQLiteType::Integer;
    case SQLITE_FLOAT: return TSQLiteType::Float;
    case SQLITE_TEXT: return TSQLiteType::Text;
    case SQLITE_BLOB: return TSQLiteType::Blob;
    default: return TSQLiteType::Null;
  }
}

int64_t TSQLiteStatement::ColumnInt64(int Index) const { return sqlite3_column_int64(FStmt, Index); }
double TSQLiteStatement::ColumnDouble(int Index) const { return sqlite3_column_double(FStmt, Index); }

// The length is taken after sqlite3_column_text, so it is that of the text form, and embedded nuls
// survive. A NULL value also gives an empty string; ColumnType tells the two apart.
std::string TSQLiteStatement::ColumnText(int Index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, Index));
  if (!text) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(FStmt, Index)));
}

// A zero-length blob also yields a null pointer, so it and NULL both give an empty string.
std::string TSQLiteStatement::ColumnBlob(int Index) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(FStmt, Index));
  if (!data) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(FStmt, Index)));
}

// ---- TSQLiteConnection

size_t SQLiteMaxPathBytes() {
  // For example, a default VFS reporting 512 gives 512 - 8 = 504 bytes. When no VFS is found or it
  // reports no limit, 512 is assumed.
  constexpr size_t kJournalSuffix = sizeof("-journal") - 1;
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const size_t limit = vfs && vfs->mxPathname > 0 ? static_cast<size_t>(vfs->mxPathname) : 512;
  return limit - kJournalSuffix;
}

TSQLiteConnection::TSQLiteConnection(const std::string& FileName, TSQLiteBusyWait BusyWait) {
  // SQLite's own answer would be "unable to open database file", which does not say why.
  if (!FileName.empty() && FileName != ":memory:" && FileName.rfind("file:", 0) != 0) {
    const std::string path = ExpandFileName(FileName);
    if (path.size() > SQLiteMaxPathBytes())
      throw EDatabaseError("the database path " + path + " is " + std::to_string(path.size()) +
                           " bytes long; SQLite opens paths of at most " + std::to_string(SQLiteMaxPathBytes()) +
                           " bytes");
  }
  // NOMUTEX leaves SQLite no locking of its own, which matches the rule that one thread at a time
  // uses a connection.
  const int result = sqlite3_open_v2(FileName.c_str(), &FDb,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
  if (result != SQLITE_OK) {
    // A failed open may still hand back a handle carrying the reason. It is read for the message
    // and then closed.
    std::string message = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(result);
    sqlite3_close_v2(FDb);
    throw EDatabaseError(message + " (" + FileName + ")");
  }
  // SQLite opens a file it may not write read-only; refused before anything is read, as
  // reading a WAL file creates its -shm file with the file's mode, which would keep the
  // file unwritable after its mode is mended.
  if (sqlite3_db_readonly(FDb, "main") == 1) {
    sqlite3_close_v2(FDb);
    throw EDatabaseError("The file " + FileName + " cannot be written (read-only)");
  }
  // The destructor of a half-built object never runs, so from here every failure closes the handle
  // before rethrowing.
  try {
    if (BusyWait) {
      FBusyWait = std::make_unique<TSQLiteBusyWait>(std::move(BusyWait));
      sqlite3_busy_handler(FDb, CallBusyWait, FBusyWait.get());
    } else {
      sqlite3_busy_timeout(FDb, SQLiteBusyTimeoutMs);
    }
    sqlite3_extended_result_codes(FDb, 1);
    ExecuteScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  } catch (...) {
    sqlite3_close_v2(FDb);
    throw;
  }
}

TSQLiteConnection::~TSQLiteConnection() {
  // close_v2 defers the close until statements still alive are finalised; the busy wait
  // goes with this object.
  sqlite3_busy_handler(FDb, nullptr, nullptr);
  sqlite3_close_v2(FDb);
}

// Empty SQL returns at once with an empty Tail. Text holding only blanks or comments prepares to a
// null handle, which gives an empty statement while Tail still moves past what was read.
TSQLiteStatement TSQLiteConnection::PrepareFirst(std::string_view SQL, std::string_view& Tail) {
  Tail = {};
  if (SQL.empty()) return {};
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int result = sqlite3_prepare_v2(FDb, SQL.data(), static_cast<int>(SQL.size()), &stmt, &tail);
  if (result != SQLITE_OK) Raise(FDb, result);
  Tail = SQL.substr(static_cast<size_t>(tail - SQL.data()));
  return TSQLiteStatement(FDb, stmt);
}

// The rest is checked by preparing it as well. "SELECT 1; -- x" passes, because its tail prepares
// to nothing. "SELECT 1; SELECT 2" throws, and the second statement is finalized as the exception
// leaves.
TSQLiteStatement TSQLiteConnection::Prepare(std::string_view SQL) {
  std::string_view tail;
  TSQLiteStatement statement = PrepareFirst(SQL, tail);
  if (!statement) throw EDatabaseError("The SQL text holds no statement");
  std::string_view rest;
  TSQLiteStatement next = PrepareFirst(tail, rest);
  if (next) throw EDatabaseError("The SQL text holds more than one statement");
  return statement;
}

// The loop stops when the tail no longer shrinks, so it ends even if a prepare makes no progress.
// Each statement is finalized before the next is prepared. A failing step throws and leaves the
// later statements unrun.
void TSQLiteConnection::ExecuteScript(std::string_view SQL) {
  while (!SQL.empty()) {
    std::string_view tail;
    TSQLiteStatement statement = PrepareFirst(SQL, tail);
    if (statement)
      while (statement.Step()) {
      }
    if (tail.size() == SQL.size()) break;
    SQL = tail;
  }
}

// With autocommit off, a BEGIN has run without a COMMIT or ROLLBACK yet.
bool TSQLiteConnection::InTransaction() const { return sqlite3_get_autocommit(FDb) == 0; }

// ---- TSQLiteTransaction

TSQLiteTransaction::TSQLiteTransaction(TSQLiteConnection& Connection) : FConnection(Connection) {
  // IMMEDIATE takes the write lock here, so the busy wait or time-out applies in this constructor.
  FConnection.ExecuteScript("BEGIN IMMEDIATE");
}

TSQLiteTransaction::~TSQLiteTransaction() {
  // SQLite may already have rolled back after certain errors, and ROLLBACK with no open
  // transaction would fail, so it is skipped then. Errors are swallowed because this can run
  // during unwinding.
  if (FDone || !FConnection.InTransaction()) return;
  try {
    FConnection.ExecuteScript("ROLLBACK");
  } catch (...) {
  }
}

void TSQLiteTransaction::Commit() {
  FConnection.ExecuteScript("COMMIT");
  // Set only after COMMIT succeeds. If COMMIT throws (for example while busy), the destructor
  // still rolls back the open transaction.
  FDone = true;
}

}  // namespace korva
