/*
 * Recognises from an argument's form which saver it is meant for, so that a saver given another's
 * argument can say so. saverOfForm tries the fixed prefixes, then any URL scheme, then
 * PostgreSQL's keyword form, and answers with a word. otherSaversArgument compares that word with
 * the running saver and builds the advice, empty when there is nothing to object to.
 * refuseOtherSaversArgument throws that advice, but lets a URL that matches no known form pass.
 */
#include "kit/saver/SaverForms.h"

#include "kit/CString.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace kit {

namespace {

// The saver's text is also parsed: otherSaversArgument takes its first and last words as saver
// names.
struct Form {
    const char* prefix;
    const char* saver;
};

// The forms the program's savers take; a longer prefix before one it starts with.
const std::array<Form, 9> forms = {{{"relp+tls://", "syslog"},
                                    {"tcp://", "syslog"},
                                    {"udp://", "syslog"},
                                    {"relp://", "syslog"},
                                    {"unix:", "syslog"},
                                    {"tls://", "syslog or nats"},
                                    {"journal:", "journal"},
                                    {"nats://", "nats"},
                                    {"postgresql://", "postgresql"}}};

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare stops at the end of a shorter text, which then differs, so no length check is
    // needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// RFC 3986's scheme: a letter, then letters, digits, '+', '-' or '.', before "://".
bool hasScheme(const std::string& text)
{
    const std::size_t end = text.find("://");
    if (end == std::string::npos || end == 0 ||
        std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
        return false;
    }
    for (std::size_t i = 1; i < end; ++i) {
        const auto code = static_cast<unsigned char>(text[i]);
        if (std::isalnum(code) == 0 && code != '+' && code != '-' && code != '.') {
            return false;
        }
    }
    return true;
}

// libpq's keyword/value form, as psql takes it ("host=db dbname=logs"): a word that is one of
// the keywords that say where to connect, then "=". Other keywords alone are too likely a
// file's name.
bool isConnectionString(const std::string& text)
{
    static const std::array<const char*, 6> keys = {"host",   "hostaddr", "port",
                                                    "dbname", "user",     "service"};
    for (std::size_t start = 0; start < text.size();) {
        start = text.find_first_not_of(" \t\n", start);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t end = text.find_first_of(" \t\n=", start);
        // Blanks may stand before the sign, so "host = db" counts; when the word ends the text,
        // end is npos and so is equals.
        const std::size_t equals = text.find_first_not_of(" \t\n", end);
        if (equals != std::string::npos && text[equals] == '=') {
            const std::string word = text.substr(start, end - start);
            for (const char* key : keys) {
                if (word == key) {
                    return true;
                }
            }
        }
        // Going past the stop character guarantees progress: in "sslmode=x host=db" the scan
        // restarts at 8, then at 10, where host matches.
        start = end == std::string::npos ? end : end + 1;
    }
    return false;
}

} // namespace

std::string saverOfForm(const std::string& argument)
{
    if (startsWith(argument, "postgres://")) {
        return "postgresql";
    }
    for (const Form& form : forms) {
        if (startsWith(argument, form.prefix)) {
            return form.saver;
        }
    }
    if (hasScheme(argument)) {
        return "a saver";
    }
    return isConnectionString(argument) ? "postgresql" : "";
}

std::string otherSaversArgument(const std::string& argument, const std::string& thisSaver,
                                const std::string& saverFolder, const std::string& fileAlternative)
{
    const std::string saver = saverOfForm(argument);
    if (saver.empty() || saver == thisSaver ||
        (saver == "syslog or nats" && (thisSaver == "syslog" || thisSaver == "nats"))) {
        return "";
    }
    std::string line = "./libsaver.so is the " + thisSaver + " saver, and " + quoted(argument);
    if (saver == "a saver") {
        line += " is a URL that no saver of app takes (see man app)";
    } else {
        // For "syslog or nats" first is "syslog" and the last word "nats": both are named, but the
        // command picks syslog. A single word has no space, so first is the whole of it.
        const std::string first = saver.substr(0, saver.find(' '));
        line += " is an argument of the " + first + " saver" +
                (first == saver ? "" : " or the " + saver.substr(saver.rfind(' ') + 1) + " saver") +
                ": pick it with ln -sf " + saverFolder + "/" + first + "/libsaver.so libsaver.so";
    }
    return fileAlternative.empty() ? line : line + "; " + fileAlternative;
}

void refuseOtherSaversArgument(const std::string& argument, const std::string& thisSaver,
                               const std::string& saverFolder)
{
    if (saverOfForm(argument) == "a saver") {
        return;
    }
    const std::string refusal = otherSaversArgument(argument, thisSaver, saverFolder, "");
    if (!refusal.empty()) {
        throw std::runtime_error(refusal);
    }
}

} // namespace kit
