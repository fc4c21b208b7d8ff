#include "src/loader/SaverLib.h"

#include "src/loader/SaverHints.h"
#include "src/signals/SignalHandlers.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace app {

namespace {

const char* const libraryPath = "./libsaver.so";
const char* const factoryName = "BuildSaver";
const char* const newsFactoryName = "BuildSaverWithNews";
const char* const installedSavers = APP_SAVER_DIR; // set by the build: where savers install

// dlerror() must be read right after the failing call: any later dl* call replaces it.
std::runtime_error loaderError(const char* fallback)
{
    const char* text = dlerror();
    return std::runtime_error(text != nullptr ? text : fallback);
}

// Counts one call into the plug-in, on any thread, for its lifetime; read by the watchdog for
// a stuck saver.
class PluginCall {
public:
    PluginCall() { ++signalHandlers::state.pluginCalls; }
    ~PluginCall() { --signalHandlers::state.pluginCalls; }
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;
    PluginCall(PluginCall&&) = delete;
    PluginCall& operator=(PluginCall&&) = delete;
};

// Calls the factory and turns whatever it throws into an error of the program's own. The
// plug-in's exception is read and destroyed here, while its library, which may hold its
// class's code, is certainly still loaded.
// name: the factory's, for the error line. build makes the call.
template <class Build>
ISaver* callFactory(const std::string& name, const Build& build)
{
    std::string failure;
    try {
        const PluginCall call;
        return build();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = name + " in ./libsaver.so failed with an exception that is not a "
                         "std::exception";
    }
    throw std::runtime_error(failure);
}

} // namespace

void SaverLib::Closer::operator()(void* library) const
{
    dlclose(library);
}

SaverLib::SaverLib(const std::string& logFileName, ISaver::ImportanceMessage baseImportance,
                   ISaverNews* news)
    : handle(dlopen(libraryPath, RTLD_LAZY))
{
    if (!handle) {
        const std::runtime_error error = loaderError("cannot load ./libsaver.so");
        std::error_code missing;
        std::string hint;
        if (!std::filesystem::exists(libraryPath, missing)) {
            const bool link =
                std::filesystem::is_symlink(std::filesystem::symlink_status(libraryPath, missing));
            hint = link ? saverHints::danglingLink(libraryPath)
                        : saverHints::missingPlugin(installedSavers);
        } else {
            hint = saverHints::unloadablePlugin(libraryPath, error.what(), installedSavers);
        }
        throw std::runtime_error(error.what() + ("\n" + hint));
    }
    // POSIX guarantees that an object pointer from dlsym converts to a function pointer.
    void* withNews = news != nullptr ? dlsym(handle.get(), newsFactoryName) : nullptr;
    std::string name = newsFactoryName;
    if (withNews != nullptr) {
        auto* const build = reinterpret_cast<BuildSaverWithNewsFunction>(withNews);
        saver.reset(callFactory(name, [&] { return build(logFileName, baseImportance, *news); }));
    } else {
        name = factoryName;
        dlerror(); // the optional export's absence is no error
        void* symbol = dlsym(handle.get(), factoryName);
        if (symbol == nullptr) {
            const std::runtime_error error = loaderError("./libsaver.so has no symbol BuildSaver");
            throw std::runtime_error(error.what() +
                                     ("\n" + saverHints::noFactory(libraryPath, installedSavers)));
        }
        auto* const build = reinterpret_cast<BuildSaverFunction>(symbol);
        saver.reset(callFactory(name, [&] { return build(logFileName, baseImportance); }));
    }
    if (!saver) {
        throw std::runtime_error(name + " in ./libsaver.so returned no saver");
    }
}

void SaverLib::Save(const std::string& message, ISaver::ImportanceMessage importance) const
{
    const PluginCall call;
    saver->Save(message, importance);
}

int SaverLib::callsRunning()
{
    return signalHandlers::state.pluginCalls.load();
}

SaverLib::~SaverLib()
{
    const PluginCall call;
    // The saver's code lives in the library: delete it before the library is closed.
    saver.reset();
    handle.reset();
}

} // namespace app
