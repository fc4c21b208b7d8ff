#pragma once

#include "include/app/ISaver.h"

#include <memory>
#include <string>

namespace app {

// Loads the saver plug-in "./libsaver.so" from the working directory, has its factory build
// the saver, and owns both. Teardown deletes the saver first, then closes the library, so no
// plug-in code runs after its library is gone. Every call into the plug-in (the factory, Save,
// the teardown), on whichever thread, is counted while it runs, for the watchdog for a stuck
// saver.
class SaverLib {
public:
    // Where the plug-in exports "BuildSaverWithNews" and news is given, calls that instead of
    // "BuildSaver" and hands it news, which must outlive this object.
    // Throws std::runtime_error with the dynamic loader's text, followed by the program's
    // lines that say what lies there and what to do (see SaverHints.h), when the plug-in
    // cannot be loaded or lacks "BuildSaver"; when the factory returns no saver; or with the
    // text of whatever the factory itself throws (copied before the library is closed, since
    // the plug-in's own exception class dies with it). The library is closed again before
    // the error leaves.
    SaverLib(const std::string& logFileName, ISaver::ImportanceMessage baseImportance,
             ISaverNews* news = nullptr);
    ~SaverLib();

    SaverLib(const SaverLib&) = delete;
    SaverLib& operator=(const SaverLib&) = delete;
    SaverLib(SaverLib&&) = delete;
    SaverLib& operator=(SaverLib&&) = delete;

    // Hands the message to the saver; throws whatever the saver throws.
    void Save(const std::string& message, ISaver::ImportanceMessage importance) const;

    // How many calls into a plug-in run now, on any thread. Lock-free.
    [[nodiscard]] static int callsRunning();

private:
    struct Closer {
        void operator()(void* library) const;
    };

    std::unique_ptr<void, Closer> handle;
    std::unique_ptr<ISaver> saver;
};

} // namespace app
