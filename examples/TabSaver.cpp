// An example saver: appends "<importance><TAB><text>" to the file named on the command line,
// one line per message, and fails (so the program retries) when the line cannot be written.
#include "ISaver.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

class TabSaver final : public ISaver {
public:
    explicit TabSaver(const std::string& fileName) : name(fileName), out(fileName, std::ios::app)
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
            throw std::runtime_error("cannot write to \"" + name + "\"");
        }
    }

private:
    std::string name;
    std::ofstream out;
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& logFileName,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    return new TabSaver(logFileName);
}
