#pragma once

#include "ISaver.h"

#include <memory>
#include <string>

// Loads the saver plug-in "./libsaver.so" from the working directory, has its factory build
// the saver, and owns both. Teardown deletes the saver first, then closes the library, so no
// plug-in code runs after its library is gone. Its calls into the plug-in on the main thread
// (the factory, the teardown) are counted for the watchdog for a stuck saver.
class SaverLib {
public:
    // Throws std::runtime_error with the dynamic loader's text when the plug-in cannot be
    // loaded (when there is no ./libsaver.so at all, followed by lines that say where it was
    // looked for and how to pick a saver) or lacks "BuildSaver", when the factory returns no
    // saver, or with the text of
    // whatever the factory itself throws (copied before the library is closed, since the
    // plug-in's own exception class dies with it). The library is closed again before the
    // error leaves.
    SaverLib(const std::string& logFileName, ISaver::ImportanceMessage baseImportance);
    ~SaverLib();

    SaverLib(const SaverLib&) = delete;
    SaverLib& operator=(const SaverLib&) = delete;
    SaverLib(SaverLib&&) = delete;
    SaverLib& operator=(SaverLib&&) = delete;

    // The saver, never null once construction has succeeded.
    ISaver* operator->() const { return saver.get(); }

private:
    struct Closer {
        void operator()(void* library) const;
    };

    std::unique_ptr<void, Closer> handle;
    std::unique_ptr<ISaver> saver;
};
