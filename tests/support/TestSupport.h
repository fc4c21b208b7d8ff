#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Paths of what the build made; filled in by the test CMake.
std::string appPath();
std::string defaultSaverPath();
// The libsaver.so of a test plug-in: "recording", "no_factory", "null_factory",
// "throwing_factory", "own_class_factory", "int_factory".
std::string pluginPath(const std::string& name);

// A fresh folder, removed with everything in it when the object goes, unless the test
// failed: then it is kept and its path written to the error output.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] const std::string& path() const { return root; }
    [[nodiscard]] std::string file(const std::string& name) const { return root + "/" + name; }
    // Makes the plug-in at pluginFile this folder's "libsaver.so".
    void installPlugin(const std::string& pluginFile) const;

private:
    std::string root;
};

// Changes the working directory for its lifetime.
class CurrentDir {
public:
    explicit CurrentDir(const std::string& path);
    ~CurrentDir();
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;
    CurrentDir(CurrentDir&&) = delete;
    CurrentDir& operator=(CurrentDir&&) = delete;

private:
    std::string previous;
};

// One line of the recording plug-in's record. kind is build, save, fail, block, destroy or
// unload; ns, importance and text are set for save, fail and block, importance alone for build.
struct Event {
    std::string kind;
    long long ns = 0;
    std::string importance;
    std::string text;
};

std::vector<Event> readRecord(const std::string& path);
// The record as plain lines: "build Middle", "save High text", "fail Low text", "destroy".
std::vector<std::string> recordOf(const std::string& path);
// A whole healthy run's record: the factory, the calls to Save, then the saver deleted
// before the library is unloaded.
std::vector<std::string> lifecycle(const std::string& base, std::vector<std::string> calls);
// The texts of the given kind ("save" or "fail"), in record order.
std::vector<std::string> textsOf(const std::vector<Event>& events, const std::string& kind);
std::string readFile(const std::string& path);

// text, times times over.
std::string repeat(const std::string& text, std::size_t times);

// How often part occurs in text, counting from left to right without overlaps.
std::size_t countOf(const std::string& text, const std::string& part);

// What the dynamic loader itself says about "./libsaver.so" in folder when it is opened and
// its factory looked up as the program does: the first failure, or "" when both work.
std::string loaderMessage(const std::string& folder);

// Another user, who plants things for the tests that need one: nobody (uid and gid 65534).
const unsigned otherUser = 65534;
// Makes path (a link itself, not its target) belong to otherUser; needs root.
void giveToOtherUser(const std::string& path);
// Makes dir/name a folder as /tmp is: sticky and writable by everyone. Returns its path.
std::string makeSharedFolder(const TempDir& dir, const std::string& name);
// The program's command line run as otherUser (setpriv, no groups), or an empty list when
// that cannot be done here (not root, or no setpriv).
std::vector<std::string> asOtherUser(const std::vector<std::string>& command);
