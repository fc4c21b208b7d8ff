#pragma once

#include "kit/sqlite/Connection.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kit::sqlite {

// One prepared statement, finalized when the object goes. Values are bound, never pasted in.
class Statement {
public:
    // Prepares sql once. Every error, here or later, is connection.error(failure).
    Statement(const Connection& connection, const char* sql, std::string failure);

    // Bind without copying: the text must stay valid until the next step() has returned.
    void bindText(int index, const std::string& text);
    void bindBlob(int index, const std::string& bytes);
    void bindInteger(int index, std::int64_t value);

    // True while a row is ready. At the end, and before it throws for an error, the statement
    // is reset and forgets its bindings, so no pointer into a caller's text outlives the call.
    bool step();
    // Ends a run of steps left before its end, so that the statement can be bound again.
    void reset() { rewind(); }

    // SQLITE_INTEGER, SQLITE_TEXT, ...: the type the value has in the row, asked before any
    // integer() or text() of the column converts it.
    [[nodiscard]] int type(int column) const;
    [[nodiscard]] std::int64_t integer(int column) const;
    [[nodiscard]] std::string text(int column) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };

    void rewind();

    const Connection& connection;
    std::string failure;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement;
};

} // namespace kit::sqlite
