#include "SaverLib.h"

#include "SaverHints.h"
#include "SignalHandlers.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

const char* const libraryPath = "./libsaver.so";
const char* const factoryName = "BuildSaver";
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
ISaver* callFactory(BuildSaverFunction build, const std::string& logFileName,
                    ISaver::ImportanceMessage baseImportance)
{
    std::string failure;
    try {
        const PluginCall call;
        return build(logFileName, baseImportance);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "BuildSaver in ./libsaver.so failed with an exception that is not a "
                  "std::exception";
    }
    throw std::runtime_error(failure);
}

} // namespace

void SaverLib::Closer::operator()(void* library) const
{
    dlclose(library);
}

SaverLib::SaverLib(const std::string& logFileName, ISaver::ImportanceMessage baseImportance)
    : handle(dlopen(libraryPath, RTLD_LAZY))
{
    if (!handle) {
        std::runtime_error error = loaderError("cannot load ./libsaver.so");
        std::error_code missing;
        if (!std::filesystem::exists(libraryPath, missing)) {
            const bool link =
                std::filesystem::is_symlink(std::filesystem::symlink_status(libraryPath, missing));
            error = std::runtime_error(
                error.what() + ("\n" + (link ? saverHints::danglingLink(libraryPath)
                                             : saverHints::missingPlugin(installedSavers))));
        }
        throw error;
    }
    dlerror();
    void* symbol = dlsym(handle.get(), factoryName);
    if (symbol == nullptr) {
        throw loaderError("./libsaver.so has no symbol BuildSaver");
    }
    // POSIX guarantees that an object pointer from dlsym converts to a function pointer.
    auto* const build = reinterpret_cast<BuildSaverFunction>(symbol);
    saver.reset(callFactory(build, logFileName, baseImportance));
    if (!saver) {
        throw std::runtime_error("BuildSaver in ./libsaver.so returned no saver");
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
