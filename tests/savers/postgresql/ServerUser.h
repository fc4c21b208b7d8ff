#pragma once

#include <string>
#include <vector>

// What the PostgreSQL test servers run their tools with: PostgreSQL's servers and tools refuse
// root, so when the test runs as root they run as the postgres user, in folders it owns.
namespace pgtest {

// Runs program (a full path) with args in workDir to its end, within a minute; returns what it
// printed. Throws std::runtime_error with the command and its output when it fails.
std::string runToEnd(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir);

// The same, as the postgres user when the test runs as root.
std::string runAsServerUser(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir);

// Gives path to the postgres user when the test runs as root; nothing otherwise.
void giveToServerUser(const std::string& path);

} // namespace pgtest
