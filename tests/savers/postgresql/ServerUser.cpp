/*
 * Runs command-line tools for the PostgreSQL tests and turns any ending but "exit 0" into an
 * exception. Both ways of running end in runToEnd, so failures read alike. The choice of user and
 * the change of owner make the same effective-uid test, so files belong to the user the tools run
 * as.
 */
#include "tests/savers/postgresql/ServerUser.h"

#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>

namespace pgtest {

std::string runToEnd(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir)
{
    Process process(program, args, workDir);
    process.closeStdin();
    const std::string how = process.wait(std::chrono::seconds(60));
    if (how != "exit 0") {
        std::string line = program;
        for (const std::string& word : args) {
            line += ' ' + word;
        }
        throw std::runtime_error(line + ": " + how + "\n" + process.out() + process.err());
    }
    return process.out();
}

std::string runAsServerUser(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir)
{
    if (geteuid() != 0) {
        return runToEnd(program, args, workDir);
    }
    // The "--" ends runuser's own options, so dashed words in args reach program.
    std::vector<std::string> words{"-u", "postgres", "--", program};
    words.insert(words.end(), args.begin(), args.end());
    return runToEnd(programPath("runuser"), words, workDir);
}

void giveToServerUser(const std::string& path)
{
    if (geteuid() != 0) {
        return;
    }
    passwd entry{};
    std::array<char, 4096> strings{};
    passwd* user = nullptr;
    // getpwnam_r returns 0 with a null user for an unknown name, so both are tested before user is
    // read.
    if (getpwnam_r("postgres", &entry, strings.data(), strings.size(), &user) != 0 ||
        user == nullptr || chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + path + " to the postgres user");
    }
}

} // namespace pgtest
