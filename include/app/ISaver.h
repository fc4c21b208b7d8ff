#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

// The saver a plug-in implements. Plug-ins are built against this header alone, with the
// same compiler and standard library as the program: strings and exceptions cross the line.
class ISaver {
public:
    enum ImportanceMessage : std::int32_t { Low = 0, Middle = 1, High = 2 };

    ISaver() = default;
    ISaver(const ISaver&) = delete;
    ISaver& operator=(const ISaver&) = delete;
    ISaver(ISaver&&) = delete;
    ISaver& operator=(ISaver&&) = delete;
    virtual ~ISaver() = default;

    // Records one message. Returning means it was taken; a failure is reported by throwing
    // an exception derived from std::exception, and the same message is offered again later.
    // The text is valid only during the call.
    // A Save that sent the message and got no answer throws MaybeSaved: the message may be
    // stored, under the identifier it names, and is offered again like any other failure.
    virtual void Save(const std::string& message, ImportanceMessage importance) = 0;

    // The failure of a Save whose message left and whose answer was lost: whether it was
    // stored is unknown. messageId() names it where it was stored, so that a reader can look.
    // A message the program gives up on at the stop after such an attempt is listed as one
    // that may be stored, under that identifier, not as one that was not saved.
    class __attribute__((visibility("default"))) MaybeSaved : public std::runtime_error {
    public:
        MaybeSaved(const std::string& reason, std::string messageId)
            : std::runtime_error(reason), id(std::move(messageId))
        {
        }
        [[nodiscard]] const std::string& messageId() const noexcept { return id; }

    private:
        std::string id;
    };

    // Throws std::runtime_error unless the text is exactly "Low", "Middle" or "High".
    static ImportanceMessage StringToImportanceMessage(const std::string& text)
    {
        if (text == "Low") {
            return Low;
        }
        if (text == "Middle") {
            return Middle;
        }
        if (text == "High") {
            return High;
        }
        throw std::runtime_error("[ISaver::StringToImportanceMessage] Invalid importance value");
    }

    // Throws std::runtime_error for any value but Low, Middle and High.
    static std::string ImportanceMessageToString(ImportanceMessage value)
    {
        switch (value) {
        case Low:
            return "Low";
        case Middle:
            return "Middle";
        case High:
            return "High";
        }
        throw std::runtime_error("[ISaver::ImportanceMessageToString] invalid value");
    }
};

// The factory a plug-in exports, unmangled, as "BuildSaver". The caller owns the result and
// deletes it through the virtual destructor. The file name is valid only during the call.
using BuildSaverFunction = ISaver* (*)(const std::string& logFileName,
                                       ISaver::ImportanceMessage baseImportance);

// Declares the factory with C linkage and default visibility, so that a plug-in built with
// -fvisibility=hidden exports exactly this one symbol.
#define SAVER_FACTORY extern "C" __attribute__((visibility("default")))

// Where a saver's own threads tell the user what happens between Save calls (a server gone,
// back, a backlog waiting). The program shows each line as it shows a failed delivery. Tell
// may be called from any thread, at any time until the saver is deleted, and never blocks for
// long: the line is queued and a thread of the program's own writes it (past 256 lines or
// 1 MiB waiting, lines are left out, and one line says how many). Implemented by the program.
class ISaverNews {
public:
    ISaverNews() = default;
    ISaverNews(const ISaverNews&) = delete;
    ISaverNews& operator=(const ISaverNews&) = delete;
    ISaverNews(ISaverNews&&) = delete;
    ISaverNews& operator=(ISaverNews&&) = delete;
    virtual void Tell(const std::string& line) = 0;

protected:
    ~ISaverNews() = default;
};

// The optional factory "BuildSaverWithNews": where a plug-in exports it, the program calls it
// instead of BuildSaver and hands it the news channel, which outlives the saver.
using BuildSaverWithNewsFunction = ISaver* (*)(const std::string& logFileName,
                                               ISaver::ImportanceMessage baseImportance,
                                               ISaverNews& news);
