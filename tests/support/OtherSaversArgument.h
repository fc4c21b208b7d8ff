#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// For each (argument, saver that takes it) case: parse, the saver's own reading of its
// argument, refuses it with the line that names the saver that takes it and the link that
// picks it. thisSaver: the saver under test, as the line names it.
template <class Parse>
void expectOtherSaversArgumentsRefused(
    const std::string& thisSaver, const std::vector<std::pair<std::string, std::string>>& cases,
    Parse parse)
{
    for (const auto& [text, saver] : cases) {
        SCOPED_TRACE(text);
        try {
            parse(text);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& error) {
            const std::string what = error.what();
            // tls:// is both the syslog saver's and the NATS saver's.
            const std::string which = text.rfind("tls://", 0) == 0 && saver == "syslog"
                                          ? " saver or the nats saver"
                                          : " saver";
            EXPECT_NE(what.find(std::string("./libsaver.so is the ")
                                    .append(thisSaver)
                                    .append(R"( saver, and ")")
                                    .append(text)
                                    .append(R"(" is an argument of the )")
                                    .append(saver)
                                    .append(which)
                                    .append(": pick it with ln -sf ")),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find("/" + saver + "/libsaver.so libsaver.so"), std::string::npos)
                << what;
        }
    }
}
