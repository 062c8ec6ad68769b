// A thin RAII layer over the SQLite C API: a connection, its prepared statements and a
// write transaction. Values always reach SQL through bound parameters, never as text
// pasted into a statement.
//
// Every connection opens its file in WAL mode with synchronous=NORMAL (a committed
// transaction survives a crash of the process; a power loss may undo the last commits
// but never corrupts the file) and waits for a lock another connection holds: up to
// SQLiteBusyTimeoutMs, or as long as the busy wait its owner gives says.
//
// Threads: a connection and its statements belong to one thread at a time (the caller
// serialises); different connections to the same file may be used on different threads.
// Failures throw EDatabaseError with SQLite's message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Object.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korva {

constexpr int SQLiteBusyTimeoutMs = 5000;

// A connection's own wait for a lock another connection (or program) holds, in place of
// the busy time-out. Called on the connection's thread, with the number of calls made
// before for the same lock (0 for the first); it pauses as long as it sees fit and
// returns true to try the lock again, false to give up (the statement then fails with
// "database is locked").
using TSQLiteBusyWait = std::function<bool(int Count)>;

// A database failure (the driver's error, or one of the store's own texts).
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// The storage class of a column value of the current row.
enum class TSQLiteType { Integer, Float, Text, Blob, Null };

class TSQLiteStatement {
 public:
  TSQLiteStatement() = default;
  TSQLiteStatement(TSQLiteStatement&& Other) noexcept;
  TSQLiteStatement& operator=(TSQLiteStatement&& Other) noexcept;
  ~TSQLiteStatement();

  explicit operator bool() const { return FStmt != nullptr; }

  // Parameters are numbered from 1; names are given without their ':' prefix.
  int ParameterCount() const;
  std::string ParameterName(int Index) const;
  void BindNull(int Index);
  void BindInt64(int Index, int64_t Value);
  void BindDouble(int Index, double Value);
  void BindText(int Index, std::string_view Value);
  void BindBlob(int Index, std::string_view Bytes);

  // Runs to the next row: true when a row is ready, false when the statement is done.
  bool Step();
  // Makes the statement ready to run again; bindings stay.
  void Reset();
  // Whether the statement leaves the database unchanged.
  bool ReadOnly() const;

  // Columns of the result, numbered from 0.
  int ColumnCount() const;
  std::string ColumnName(int Index) const;
  // The declared type of a table column; empty for expressions.
  std::string ColumnDeclType(int Index) const;
  TSQLiteType ColumnType(int Index) const;
  int64_t ColumnInt64(int Index) const;
  double ColumnDouble(int Index) const;
  std::string ColumnText(int Index) const;
  std::string ColumnBlob(int Index) const;

 private:
  friend class TSQLiteConnection;
  TSQLiteStatement(sqlite3* Db, sqlite3_stmt* Stmt) : FDb(Db), FStmt(Stmt) {}
  void Check(int Result) const;

  sqlite3* FDb = nullptr;
  sqlite3_stmt* FStmt = nullptr;
};

// The longest path of a database file SQLite opens here: its file system layer's limit
// (512 bytes on Unix) less the room for the journal's suffix ("-journal").
size_t SQLiteMaxPathBytes();

class TSQLiteConnection {
 public:
  // Opens the file, creating it when missing, and sets the journal, synchronous and
  // busy modes: BusyWait when given, else the busy time-out. A file the process may read
  // but not write is refused ("The file F cannot be written (read-only)"), and so is a
  // path longer than SQLiteMaxPathBytes (made absolute), with an error naming it and the
  // limit.
  explicit TSQLiteConnection(const std::string& FileName, TSQLiteBusyWait BusyWait = {});
  ~TSQLiteConnection();
  TSQLiteConnection(const TSQLiteConnection&) = delete;
  TSQLiteConnection& operator=(const TSQLiteConnection&) = delete;

  // Exactly one statement: text after it other than blanks, semicolons and comments
  // is an error.
  TSQLiteStatement Prepare(std::string_view SQL);
  // Every statement of the text in turn, each run to completion.
  void ExecuteScript(std::string_view SQL);
  // True while a transaction is open.
  bool InTransaction() const;

  sqlite3* Handle() const { return FDb; }

 private:
  // Prepares the first statement of SQL; Tail gets the rest. An empty statement (only
  // blanks or comments) gives an empty TSQLiteStatement.
  TSQLiteStatement PrepareFirst(std::string_view SQL, std::string_view& Tail);

  sqlite3* FDb = nullptr;
  std::unique_ptr<TSQLiteBusyWait> FBusyWait;  // at a fixed address SQLite calls back with
};

// A write transaction (BEGIN IMMEDIATE, so a busy database is waited for at the start,
// not at the first write). Rolled back on destruction unless committed.
class TSQLiteTransaction {
 public:
  explicit TSQLiteTransaction(TSQLiteConnection& Connection);
  ~TSQLiteTransaction();
  TSQLiteTransaction(const TSQLiteTransaction&) = delete;
  TSQLiteTransaction& operator=(const TSQLiteTransaction&) = delete;

  void Commit();

 private:
  TSQLiteConnection& FConnection;
  bool FDone = false;
};

}  // namespace korva
