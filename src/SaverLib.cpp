#include "SaverLib.h"

#include "SignalHandlers.h"

#include <dlfcn.h>

#include <filesystem>
#include <set>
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

// Said after the loader's line when there is no ./libsaver.so at all, the usual mistake of a
// first run: where the program looked, and how to pick one of the installed savers.
std::string missingPluginHint()
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::string hint = "app: no saver plug-in: app looks for it in the working folder only, as " +
                       (fs::current_path(error) / "libsaver.so").string();
    std::set<std::string> installed;
    for (const fs::directory_entry& entry : fs::directory_iterator(installedSavers, error)) {
        if (fs::exists(entry.path() / "libsaver.so", error)) {
            installed.insert(entry.path().filename().string());
        }
    }
    if (installed.empty()) {
        return hint +
               "\napp: pick a saver by linking or copying its libsaver.so there (see man app)";
    }
    const std::string example = installed.count("file") != 0 ? "file" : *installed.begin();
    hint += "\napp: pick a saver by linking it there, e.g. ln -s " +
            (fs::path(installedSavers) / example / "libsaver.so").string() +
            " .\napp: installed savers:";
    for (const std::string& name : installed) {
        hint += " " + name;
    }
    return hint + " (see man app)";
}

// Said when ./libsaver.so is a link to nothing, typically to a saver that was never built:
// what the link names, and where that is.
std::string danglingLinkHint()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target = fs::read_symlink(libraryPath, error);
    std::string hint = "app: ./libsaver.so is a link to " + target.string();
    if (target.is_relative()) {
        hint += ", that is " + (fs::current_path(error) / target).lexically_normal().string();
    }
    const fs::file_status status = fs::status(libraryPath, error);
    if (status.type() == fs::file_type::not_found) {
        return hint + ", a file that does not exist";
    }
    // Another reason, such as a folder on the way that this user may not enter.
    return hint + ", which this user cannot open: " + error.message();
}

// Counts one call into the plug-in on the main thread for its lifetime; read by the watchdog
// for a stuck saver.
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
            error = std::runtime_error(error.what() +
                                       ("\n" + (link ? danglingLinkHint() : missingPluginHint())));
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

SaverLib::~SaverLib()
{
    const PluginCall call;
    // The saver's code lives in the library: delete it before the library is closed.
    saver.reset();
    handle.reset();
}
