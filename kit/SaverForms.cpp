/*
 * Matches the start of an argument against known prefixes to find the saver it is meant for, and
 * words the refusal when a different saver received it. saverOfForm answers with text that
 * otherSaversArgument also uses as a signal: empty means no objection, "a saver" selects another
 * sentence, and a pair of names is taken apart at its spaces.
 */
#include "kit/SaverForms.h"

#include "kit/CString.h"

#include <array>
#include <cctype>

namespace kit {

namespace {

struct Form {
    const char* prefix;
    // May name two savers joined by " or "; the refusal splits it at spaces, so a saver's own name
    // must contain none.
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
    return text.compare(0, prefix.size(), prefix) == 0;
}

// RFC 3986's scheme: a letter, then letters, digits, '+', '-' or '.', before "://".
bool hasScheme(const std::string& text)
{
    const std::size_t end = text.find("://");
    // A text starting with "://" has an empty scheme and is refused before its first character is
    // looked at.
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
    return hasScheme(argument) ? "a saver" : "";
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
        // "syslog or nats" gives "syslog" up to the first space and "nats" after the last; a
        // single name has no space, so first equals saver and the "or" part is left out.
        const std::string first = saver.substr(0, saver.find(' '));
        line += " is an argument of the " + first + " saver" +
                (first == saver ? "" : " or the " + saver.substr(saver.rfind(' ') + 1) + " saver") +
                ": pick it with ln -sf " + saverFolder + "/" + first + "/libsaver.so libsaver.so";
    }
    return fileAlternative.empty() ? line : line + "; " + fileAlternative;
}

} // namespace kit
