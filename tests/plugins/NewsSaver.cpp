// A test saver with the news channel: the program must call BuildSaverWithNews, not
// BuildSaver (which fails here). A message with "#tell" is taken, and 300 ms later the saver's
// own thread tells "told: " and the message followed by ESC [31m (outside text that must not
// drive a terminal); its destructor tells "last word" once that thread is done.
#include "include/app/ISaver.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

const std::chrono::milliseconds tellDelay{300};

class NewsSaver final : public ISaver {
public:
    explicit NewsSaver(ISaverNews& news) : news(news) {}
    NewsSaver(const NewsSaver&) = delete;
    NewsSaver& operator=(const NewsSaver&) = delete;
    NewsSaver(NewsSaver&&) = delete;
    NewsSaver& operator=(NewsSaver&&) = delete;
    ~NewsSaver() override
    {
        for (std::thread& teller : tellers) {
            teller.join();
        }
        news.Tell("last word");
    }

    void Save(const std::string& message, ImportanceMessage /*importance*/) override
    {
        if (message.find("#tell") == std::string::npos) {
            return;
        }
        tellers.emplace_back([this, message] {
            std::this_thread::sleep_for(tellDelay);
            news.Tell("told: " + message + "\033[31m");
        });
    }

private:
    ISaverNews& news;
    std::vector<std::thread> tellers;
};

} // namespace

SAVER_FACTORY ISaver* BuildSaver(const std::string& /*logFileName*/,
                                 ISaver::ImportanceMessage /*baseImportance*/)
{
    throw std::runtime_error("BuildSaver was called, though BuildSaverWithNews is there");
}

SAVER_FACTORY ISaver* BuildSaverWithNews(const std::string& /*logFileName*/,
                                         ISaver::ImportanceMessage /*baseImportance*/,
                                         ISaverNews& news)
{
    return new NewsSaver(news);
}

static_assert(std::is_same_v<decltype(&BuildSaverWithNews), BuildSaverWithNewsFunction>,
              "BuildSaverWithNews must match the signature the program calls");
