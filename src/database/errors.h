// Error identities of the data layer.
#pragma once

#include "common/error.h"

namespace tarven::database {

// A statement that must find a row found none. Only this error itself, not one that wraps it,
// counts as "not found" for the statement logger.
inline const ErrorKind kRecordNotFound{"record not found"};
// The server refused a statement (the text carries the server's message and SQLSTATE), or the
// data layer refused one before sending it (a parameter holding a NUL byte).
inline const ErrorKind kStatementError{"database statement error"};
// A connection could not be opened, or broke while a statement ran.
inline const ErrorKind kConnectionError{"database connection error"};
// The connection broke after a write may have committed, and whether it did could not be found
// out in time. Wraps the connection failure; the write must not be repeated blindly.
inline const ErrorKind kCommitUnknown{"database commit outcome unknown"};
inline const ErrorKind kDatabaseClosed{"sql: database is closed"};
// COMMIT or ROLLBACK on a transaction that already ended, or COMMIT of a transaction that an
// earlier error had aborted (the server rolled it back instead).
inline const ErrorKind kTxDone{"sql: transaction has already been committed or rolled back"};

// True for a failure that says nothing about the data and that a later attempt may not meet: a
// connection that could not be opened or broke (refused, reset, closed by the server), and
// refusals for the server's own state (shutting down or starting up, too many clients, a
// serialization failure, a deadlock). False for refusals of the data (a constraint, a value too
// long, bad input, a parameter holding a NUL byte), for an ended context, for a closed pool and
// for a commit whose outcome is unknown.
bool IsTransient(const Error& error);

}  // namespace tarven::database
