#include "SaverLib.h"

#include "TestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// True while the library at path is mapped into this process. RTLD_NOLOAD finds it by file
// identity, so the real file is matched also when it was opened through a symlink.
bool isLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle); // NOLOAD still took a reference
    return true;
}

std::string lastLoaderError()
{
    const char* text = dlerror();
    return text != nullptr ? text : "(dlerror gave nothing)";
}

// What the dynamic loader itself says about "./libsaver.so" in the current folder: the
// failure to open it, or else the failure to find the factory.
std::string loaderMessage()
{
    void* handle = dlopen("./libsaver.so", RTLD_LAZY);
    if (handle == nullptr) {
        return lastLoaderError();
    }
    dlerror();
    const bool hasFactory = dlsym(handle, "BuildSaver") != nullptr;
    std::string text = hasFactory ? "(the factory is there)" : lastLoaderError();
    dlclose(handle);
    return text;
}

std::vector<std::string> kindsOf(const std::vector<Event>& events)
{
    std::vector<std::string> kinds;
    for (const Event& event : events) {
        kinds.push_back(event.kind);
    }
    return kinds;
}

class SaverLibTest : public testing::Test {
protected:
    TempDir dir;
    const std::string record = dir.file("record");
    const std::string recording = pluginPath("recording");
};

TEST_F(SaverLibTest, BuildsTheSaverForTheLogFileAndBaseImportance)
{
    dir.installPlugin(recording);
    for (const ISaver::ImportanceMessage base : {ISaver::Low, ISaver::Middle, ISaver::High}) {
        const std::string name = ISaver::ImportanceMessageToString(base);
        SCOPED_TRACE(name);
        std::filesystem::remove(record);
        {
            const CurrentDir here(dir.path());
            const SaverLib lib(record, base);
        }
        const std::vector<Event> events = readRecord(record);
        ASSERT_FALSE(events.empty()) << "the factory did not get the log file name";
        EXPECT_EQ(events.front().kind, "build");
        EXPECT_EQ(events.front().importance, name);
    }
}

TEST_F(SaverLibTest, CallsReachTheSaverAndTeardownDeletesItBeforeUnloading)
{
    dir.installPlugin(recording);
    {
        const CurrentDir here(dir.path());
        const SaverLib lib(record, ISaver::Middle);
        ASSERT_TRUE(isLoaded(recording));
        lib->Save("first", ISaver::High);
        lib->Save("", ISaver::Low);
    }
    const std::vector<Event> events = readRecord(record);
    EXPECT_EQ(kindsOf(events),
              (std::vector<std::string>{"build", "save", "save", "destroy", "unload"}));
    EXPECT_EQ(textsOf(events, "save"), (std::vector<std::string>{"first", ""}));
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[1].importance, "High");
    EXPECT_EQ(events[2].importance, "Low");
    EXPECT_FALSE(isLoaded(recording)) << "the library is still mapped after teardown";
}

struct FailureCase {
    const char* name;
    // What lies in the folder as libsaver.so: a test plug-in, garbage, or nothing.
    std::function<void(const TempDir&)> prepare;
    // The plug-in file that was opened, to check it is closed again; empty if none was.
    std::string openedFile;
    // The exact message, computed inside the folder; null when only `mentions` is fixed.
    std::function<std::string(const std::string& logFile)> exact;
    std::vector<std::string> mentions;
};

std::function<void(const TempDir&)> install(const std::string& plugin)
{
    return [plugin](const TempDir& dir) { dir.installPlugin(pluginPath(plugin)); };
}

std::string loaderText(const std::string& /*logFile*/)
{
    return loaderMessage();
}

TEST_F(SaverLibTest, FailedConstructionReportsWhyAndLeavesNothingLoaded)
{
    // The program's own saver lies beside this test program; it must not be picked up.
    ASSERT_TRUE(std::filesystem::exists(defaultSaverPath()));

    const std::vector<FailureCase> cases = {
        {"no plug-in in the folder",
         [](const TempDir&) {},
         "",
         loaderText,
         {"./libsaver.so", "No such file or directory"}},
        {"not a library",
         [](const TempDir& folder) {
             std::ofstream(folder.file("libsaver.so")) << "this is not a shared library\n";
         },
         "",
         loaderText,
         {"./libsaver.so"}},
        {"no factory", install("no_factory"), pluginPath("no_factory"), loaderText, {"BuildSaver"}},
        {"factory returns null",
         install("null_factory"),
         pluginPath("null_factory"),
         nullptr,
         {"BuildSaver", "no saver"}},
        {"factory throws",
         install("throwing_factory"),
         pluginPath("throwing_factory"),
         [](const std::string& logFile) {
             return "cannot open log file \"" + logFile + "\": test refusal";
         },
         {}},
        // The plug-in's own exception class: its code is gone once the library is closed.
        {"factory throws its own class",
         install("own_class_factory"),
         pluginPath("own_class_factory"),
         [](const std::string& logFile) { return "cannot reach \"" + logFile + "\": own refusal"; },
         {}},
        {"factory throws an int",
         install("int_factory"),
         pluginPath("int_factory"),
         nullptr,
         {"BuildSaver", "not a std::exception"}},
    };

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const std::string logFile = folder.file("record");
        c.prepare(folder);
        const CurrentDir here(folder.path());
        const std::string expected = c.exact ? c.exact(logFile) : "";
        try {
            const SaverLib lib(logFile, ISaver::Middle);
            ADD_FAILURE() << "construction succeeded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            if (c.exact) {
                EXPECT_EQ(what, expected);
            }
            for (const std::string& part : c.mentions) {
                EXPECT_NE(what.find(part), std::string::npos) << what << " lacks " << part;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a std::runtime_error: " << e.what();
        }
        if (!c.openedFile.empty()) {
            EXPECT_FALSE(isLoaded(c.openedFile)) << "the library was left open";
        }
    }
}

} // namespace
