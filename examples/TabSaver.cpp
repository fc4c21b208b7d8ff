// An example saver: appends "<importance><TAB><text>" to the file named on the command line,
// one line per message, and fails (so the program retries) when the line cannot be written.
// Through the program's news channel, where it has one, it says when writing works again.
#include "ISaver.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

class TabSaver final : public ISaver {
public:
    // news: null under a program that does not hand one over (BuildSaver).
    TabSaver(const std::string& fileName, ISaverNews* news)
        : name(fileName), out(fileName, std::ios::app), news(news)
    {
        if (!out) {
            throw std::runtime_error("cannot open \"" + name + "\" for appending");
        }
    }

    void Save(const std::string& message, ImportanceMessage importance) override
    {
        out << ImportanceMessageToString(importance) << '\t' << message << std::endl;
        if (!out) {
            out.clear(); // so that the next attempt writes again
            failing = true;
            throw std::runtime_error("cannot write to \"" + name + "\"");
        }
        // Once per change, not once per message: the failures were shown as they came.
        if (failing && news != nullptr) {
            news->Tell("\"" + name + "\" takes lines again");
        }
        failing = false;
    }

private:
    std::string name;
    std::ofstream out;
    ISaverNews* news;
    bool failing = false;
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new TabSaver(logFileName, nullptr);
}

// Called instead of BuildSaver by a program that has the news channel; news outlives the saver.
SAVER_FACTORY ISaver* BuildSaverWithNews(const std::string& logFileName,
                                         ISaver::ImportanceMessage /*baseImportance*/,
                                         ISaverNews& news)
{
    return new TabSaver(logFileName, &news);
}
