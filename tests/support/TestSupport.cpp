/*
 * Gives the tests their folders, the paths of built files and readers for what a run leaves
 * behind. TempDir and CurrentDir tie a folder and the working directory to an object's lifetime.
 * readRecord() parses tab-separated lines into Event values; recordOf() turns these into plain
 * lines that can be compared with a list from lifecycle(), and textsOf() picks texts by kind. The
 * last functions prepare files and commands for a second user.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

std::string appPath()
{
    return APP_PATH;
}

std::string defaultSaverPath()
{
    return DEFAULT_SAVER_PATH;
}

std::string pluginPath(const std::string& name)
{
    return std::string(PLUGIN_ROOT) + "/" + name + "/libsaver.so";
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "app-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    root = pattern;
}

TempDir::~TempDir()
{
    // A failed test's folder holds what shows why: its servers' logs, what they received. A
    // folder of the test body's own goes while an exception unwinds, before the test counts
    // as failed.
    if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
        std::cerr << "The test failed: its folder " << root << " is kept\n";
        return;
    }
    // With an error_code, a file system error is reported there instead of thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TempDir::installPlugin(const std::string& pluginFile) const
{
    std::filesystem::create_symlink(pluginFile, file("libsaver.so"));
}

// previous is set before the change, so the destructor has the old path to return to. The working
// directory belongs to the whole process: other threads see the change, and nested objects must
// end in reverse order.
CurrentDir::CurrentDir(const std::string& path) : previous(std::filesystem::current_path())
{
    std::filesystem::current_path(path);
}

CurrentDir::~CurrentDir()
{
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
}

std::vector<Event> readRecord(const std::string& path)
{
    std::vector<Event> events;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        Event event;
        std::istringstream fields(line);
        std::getline(fields, event.kind, '\t');
        // These lines hold kind, ns, importance and text; a build line holds kind and importance.
        // Other lines keep the kind alone. std::stoll throws when ns is not a number.
        if (event.kind == "save" || event.kind == "fail" || event.kind == "block") {
            std::string ns;
            std::getline(fields, ns, '\t');
            event.ns = std::stoll(ns);
            std::getline(fields, event.importance, '\t');
            std::getline(fields, event.text); // the rest, tabs and all
        } else if (event.kind == "build") {
            std::getline(fields, event.importance);
        }
        events.push_back(event);
    }
    return events;
}

std::vector<std::string> recordOf(const std::string& path)
{
    std::vector<std::string> lines;
    for (const Event& event : readRecord(path)) {
        std::string line = event.kind;
        if (event.kind == "build") {
            line += ' ' + event.importance;
        } else if (event.kind == "save" || event.kind == "fail" || event.kind == "block") {
            line += ' ' + event.importance + ' ' + event.text;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lifecycle(const std::string& base, std::vector<std::string> calls)
{
    calls.insert(calls.begin(), "build " + base);
    calls.emplace_back("destroy");
    calls.emplace_back("unload");
    return calls;
}

std::vector<std::string> textsOf(const std::vector<Event>& events, const std::string& kind)
{
    std::vector<std::string> texts;
    for (const Event& event : events) {
        if (event.kind == kind) {
            texts.push_back(event.text);
        }
    }
    return texts;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string repeat(const std::string& text, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Each search starts after the whole of the last match, so "aa" in "aaa" counts once. part
    // must not be empty, since its length is what moves the search on.
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string loaderMessage(const std::string& folder)
{
    const CurrentDir inFolder(folder);
    // Clears an error left by an earlier call, so that the messages below belong to this one.
    dlerror();
    void* library = dlopen("./libsaver.so", RTLD_LAZY);
    if (library == nullptr) {
        return dlerror();
    }
    std::string message;
    if (dlsym(library, "BuildSaver") == nullptr) {
        // Copied into message before dlclose, which may replace the loader's text.
        message = dlerror();
    }
    dlclose(library);
    return message;
}

void giveToOtherUser(const std::string& path)
{
    if (lchown(path.c_str(), otherUser, otherUser) != 0) {
        throw std::runtime_error("test cannot give " + path + " to another user");
    }
}

std::string makeSharedFolder(const TempDir& dir, const std::string& name)
{
    std::string path = dir.file(name);
    std::filesystem::create_directory(path);
    // Set after creating: the umask would take the bits for others away.
    if (chmod(path.c_str(), S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) != 0) {
        throw std::runtime_error("test cannot make " + path + " shared");
    }
    return path;
}

std::vector<std::string> asOtherUser(const std::vector<std::string>& command)
{
    const char* const setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || access(setpriv, X_OK) != 0) {
        return {};
    }
    const std::string userId = std::to_string(otherUser);
    // The "--" ends setpriv's own options, so options inside command reach the command itself.
    std::vector<std::string> line{setpriv, "--reuid=" + userId, "--regid=" + userId,
                                  "--clear-groups", "--"};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}
