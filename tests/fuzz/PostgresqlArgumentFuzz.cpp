// The PostgreSQL saver's argument, and what libpq makes of the URI the saver hands it.
#include "savers/postgresql/Argument.h"
#include "tests/fuzz/FuzzText.h"

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// quotedIdentifier's reverse: the name between the quotes, each "" one ".
std::string unquoted(const std::string& quoted)
{
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        fuzz::fault("a quoted identifier not between double quotes: " + quoted);
    }
    std::string name;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        name += quoted[i];
        if (quoted[i] == '"') {
            if (quoted[i + 1] != '"' || i + 2 == quoted.size()) {
                fuzz::fault("a lone double quote inside a quoted identifier: " + quoted);
            }
            ++i;
        }
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::text(data, size);
    savers::postgresql::Argument argument;
    try {
        argument = savers::postgresql::parseArgument(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const std::string* name : {&argument.schema, &argument.table}) {
        if (unquoted(savers::postgresql::quotedIdentifier(*name)) != *name) {
            fuzz::fault("the quoted identifier does not give the name back: " + *name);
        }
    }
    if (argument.table.empty()) {
        fuzz::fault("an empty table name was taken");
    }
    // libpq parses what the saver hands it (a refusal there is the saver's start failing with
    // libpq's words); the saver's own keys must not reach it.
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(argument.libpqUri.c_str(), &error), &PQconninfoFree);
    PQfreemem(error);
    if (options == nullptr) {
        return 0;
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        const std::string keyword = option->keyword;
        if (option->val != nullptr &&
            (keyword == "table" || keyword == "spool" || keyword == "spool_max")) {
            fuzz::fault("the saver's own key " + keyword + " reached libpq");
        }
    }
    return 0;
}
