#include "src/loader/SaverLib.h"

#include "tests/support/TestSupport.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace app; // the program's classes under test

namespace {

using testing::AllOf;
using testing::AllOfArray;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Matcher;
using testing::Not;
using testing::StartsWith;
using testing::StrEq;
using testing::ThrowsMessage;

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

std::vector<std::string> kindsOf(const std::vector<Event>& events)
{
    std::vector<std::string> kinds;
    kinds.reserve(events.size());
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
        lib.Save("first", ISaver::High);
        lib.Save("", ISaver::Low);
    }
    const std::vector<Event> events = readRecord(record);
    ASSERT_THAT(kindsOf(events), ElementsAre("build", "save", "save", "destroy", "unload"));
    EXPECT_THAT(textsOf(events, "save"), ElementsAre("first", ""));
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
    // What the error must say; made inside the folder, once it is prepared.
    std::function<Matcher<std::string>(const TempDir& folder, const std::string& logFile)> message;
};

std::function<void(const TempDir&)> install(const std::string& plugin)
{
    return [plugin](const TempDir& dir) { dir.installPlugin(pluginPath(plugin)); };
}

// The loader's line, then the program's own lines: each with its prefix, the first naming the
// file in full, and what they must at least mention.
std::function<Matcher<std::string>(const TempDir&, const std::string&)>
refusedFile(const std::vector<std::string>& parts)
{
    return [parts](const TempDir& folder, const std::string& /*logFile*/) {
        const std::string where = "\napp: ./libsaver.so (" +
                                  std::filesystem::canonical(folder.path()).string() +
                                  "/libsaver.so";
        std::vector<Matcher<std::string>> all = {
            StartsWith(loaderMessage(folder.path()) + where),
            Not(HasSubstr("\n\n")),
            EndsWith(")"),
        };
        for (const std::string& part : parts) {
            all.emplace_back(HasSubstr(part));
        }
        return Matcher<std::string>(AllOfArray(all));
    };
}

TEST_F(SaverLibTest, FailedConstructionReportsWhyAndLeavesNothingLoaded)
{
    // The program's own saver lies beside this test program; it must not be picked up.
    ASSERT_TRUE(std::filesystem::exists(defaultSaverPath()));

    const std::vector<FailureCase> cases = {
        // The loader's line, then a hint of where the program looked.
        {"no plug-in in the folder", [](const TempDir&) {}, "",
         [](const TempDir& folder, const std::string& /*logFile*/) {
             return Matcher<std::string>(AllOf(StartsWith(loaderMessage(folder.path()) + "\n"),
                                               HasSubstr("No such file or directory"),
                                               HasSubstr("working folder only")));
         }},
        // A file there that the loader refuses: its line, then what lies there and how to
        // put a saver in its place.
        {"not a library",
         [](const TempDir& folder) {
             std::ofstream text(folder.file("libsaver.so"));
             for (int i = 0; i < 40; ++i) { // longer than an ELF header
                 text << "this is not a shared library\n";
             }
         },
         "",
         refusedFile(
             {"invalid ELF header", "a file damaged or cut short", "put a saver in its place"})},
        {"cut short",
         [](const TempDir& folder) {
             std::ofstream(folder.file("libsaver.so")) << "\x7f"
                                                          "ELF";
         },
         "",
         refusedFile(
             {"file too short", "a file damaged or cut short", "put a saver in its place"})},
        {"no factory", install("no_factory"), pluginPath("no_factory"),
         refusedFile({"undefined symbol: BuildSaver", "it exports no BuildSaver",
                      "a link to " + std::filesystem::canonical(pluginPath("no_factory")).string(),
                      "put a saver in its place"})},
        // A whole plug-in that needs a library that is not there: the advice names that one.
        {"missing dependency", install("needs_absent"), "",
         refusedFile({"libabsent_dependency.so: cannot open shared object file",
                      "needs libabsent_dependency.so, which the loader cannot find"})},
        {"factory returns null", install("null_factory"), pluginPath("null_factory"),
         [](const TempDir&, const std::string&) {
             return Matcher<std::string>(AllOf(HasSubstr("BuildSaver"), HasSubstr("no saver")));
         }},
        {"factory throws", install("throwing_factory"), pluginPath("throwing_factory"),
         [](const TempDir&, const std::string& logFile) {
             return Matcher<std::string>(
                 StrEq("cannot open log file \"" + logFile + "\": test refusal"));
         }},
        // The plug-in's own exception class: its code is gone once the library is closed.
        {"factory throws its own class", install("own_class_factory"),
         pluginPath("own_class_factory"),
         [](const TempDir&, const std::string& logFile) {
             return Matcher<std::string>(StrEq("cannot reach \"" + logFile + "\": own refusal"));
         }},
        {"factory throws an int", install("int_factory"), pluginPath("int_factory"),
         [](const TempDir&, const std::string&) {
             return Matcher<std::string>(
                 AllOf(HasSubstr("BuildSaver"), HasSubstr("not a std::exception")));
         }},
    };

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const std::string logFile = folder.file("record");
        c.prepare(folder);
        const Matcher<std::string> message = c.message(folder, logFile);
        const CurrentDir here(folder.path());
        EXPECT_THAT([&] { const SaverLib lib(logFile, ISaver::Middle); },
                    ThrowsMessage<std::runtime_error>(message));
        if (!c.openedFile.empty()) {
            EXPECT_FALSE(isLoaded(c.openedFile)) << "the library was left open";
        }
    }
}

} // namespace
