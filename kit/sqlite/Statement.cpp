/*
 * Takes one compiled SQL statement through its cycle: bind values, step through the rows, bind
 * again. Columns are read while a row is ready, before the next step or reset. Running to the end
 * rewinds the statement by itself, so an explicit reset is for callers that stop early. The
 * connection is held by reference and must outlive the statement.
 */
#include "kit/sqlite/Statement.h"

#include <stdexcept>
#include <utility>

namespace kit::sqlite {

Statement::Statement(const Connection& connection, const char* sql, std::string failure)
    : connection(connection), failure(std::move(failure))
{
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(connection.handle(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
        // The plain name would be the parameter, already moved from.
        throw connection.error(this->failure);
    }
    statement.reset(prepared);
}

// The real length, never -1: the text may hold NUL bytes.
void Statement::bindText(int index, const std::string& text)
{
    if (sqlite3_bind_text64(statement.get(), index, text.data(), text.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
        throw connection.error(failure);
    }
}

void Statement::bindBlob(int index, const std::string& bytes)
{
    if (sqlite3_bind_blob64(statement.get(), index, bytes.data(), bytes.size(), SQLITE_STATIC) !=
        SQLITE_OK) {
        throw connection.error(failure);
    }
}

void Statement::bindInteger(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(statement.get(), index, value) != SQLITE_OK) {
        throw connection.error(failure);
    }
}

bool Statement::step()
{
    const int status = sqlite3_step(statement.get());
    if (status == SQLITE_ROW) {
        return true;
    }
    // Read the error before the reset, which may replace it.
    const std::runtime_error problem = connection.error(failure);
    rewind();
    if (status != SQLITE_DONE) {
        throw problem;
    }
    return false;
}

int Statement::type(int column) const
{
    return sqlite3_column_type(statement.get(), column);
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(statement.get(), column);
}

std::string Statement::text(int column) const
{
    const auto* bytes = sqlite3_column_text(statement.get(), column);
    // Asked after the text call, which may convert the value, so the length is that of the UTF-8
    // bytes returned.
    const int length = sqlite3_column_bytes(statement.get(), column);
    // NULL reads as an empty string; type() tells them apart.
    if (bytes == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)};
}

void Statement::rewind()
{
    sqlite3_reset(statement.get());
    // A reset alone keeps the bindings; once cleared, a parameter not bound again is NULL.
    sqlite3_clear_bindings(statement.get());
}

} // namespace kit::sqlite
