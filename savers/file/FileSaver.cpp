// The default saver: appends one line per message to the log file named on the command line,
// "<local date and time with milliseconds> <importance> <message>", with the message escaped
// so that it stays on its line and cannot drive a terminal (see Escape.h).
#include "include/app/ISaver.h"
#include "kit/TimeText.h"
#include "kit/saver/SaverForms.h"
#include "savers/file/Escape.h"
#include "savers/file/LogFile.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// A name that is another saver's argument was meant for that saver, linked wrongly: making a
// file of that name would look like success. A file of such a name can still be named from
// its folder, as ./journal:backup.
const std::string& refuseOtherSaversForm(const std::string& fileName)
{
    const bool oneName = fileName.find('/') == std::string::npos;
    const std::string refusal = kit::otherSaversArgument(
        fileName, "file", APP_SAVER_DIR,
        oneName ? "for a log file of that name, give it as ./" + fileName : "");
    if (!refusal.empty()) {
        throw std::runtime_error(refusal);
    }
    return fileName;
}

class FileSaver final : public ISaver {
public:
    explicit FileSaver(const std::string& fileName) : log(refuseOtherSaversForm(fileName)) {}

    // Returns once the whole line is on stable storage; on failure nothing of it is left.
    // A message that needs no escape, most of them, goes to the file from the caller's own
    // block; otherwise the line is built escaped. A failed line is kept, the saver's only copy
    // of the message, and a retry of that message writes it again, so the message keeps the
    // time it was first offered at.
    void Save(const std::string& message, ImportanceMessage importance) override
    {
        if (!isRetry(message, importance)) {
            std::string().swap(line); // a long line's memory goes before the next is built
            const std::string prefix =
                kit::timeText(std::chrono::system_clock::now(), kit::Zone::Local) + ' ' +
                ImportanceMessageToString(importance) + ' ';
            if (savers::file::keptAsIs(message)) {
                appendAsIs(prefix, message, importance);
                return;
            }
            line = savers::file::escapeText(message, prefix, "\n");
            textStart = prefix.size();
            lineImportance = importance;
        }
        log.append(line);
        std::string().swap(line);
    }

private:
    // The stamp, the caller's text and the newline in one writev, no copy of the text made;
    // only a failed attempt builds the line, to be kept for the retry.
    void appendAsIs(const std::string& prefix, const std::string& message,
                    ImportanceMessage importance)
    {
        try {
            log.append({prefix, message, "\n"});
        } catch (...) {
            try {
                line = savers::file::escapeText(message, prefix, "\n");
                textStart = prefix.size();
                lineImportance = importance;
            } catch (const std::bad_alloc&) {
                // No room for the copy: the retry takes a new time, the failure still counts.
                line.clear();
            }
            throw;
        }
    }

    // The worker offers a message that failed again until it is taken; the line kept from
    // the failed attempt tells it from any other (the escape can be decoded).
    [[nodiscard]] bool isRetry(const std::string& message, ImportanceMessage importance) const
    {
        if (line.empty() || importance != lineImportance) {
            return false;
        }
        const std::string_view text =
            std::string_view(line).substr(textStart, line.size() - textStart - 1);
        return savers::file::escapesTo(message, text);
    }

    savers::file::LogFile log;
    // The line of a message that failed, empty once it is in the log.
    std::string line;
    std::size_t textStart = 0; // where the escaped message begins in line
    ImportanceMessage lineImportance = Low;
};

} // namespace

// Every message is recorded whatever its importance; the base importance is only the default
// the program applies, so this saver has no use for it.
SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new FileSaver(logFileName);
}

static_assert(std::is_same_v<decltype(&BuildSaver), BuildSaverFunction>,
              "BuildSaver must match the signature the program calls");
