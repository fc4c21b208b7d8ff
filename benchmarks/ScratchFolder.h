#pragma once

#include <string>

namespace bench {

// A fresh folder parent/prefix.XXXXXX (mkdtemp), named by its absolute path, removed with all
// it holds when this ends, whether the measurement in it ended or threw.
class ScratchFolder {
public:
    ScratchFolder(const std::string& parent, const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ScratchFolder(ScratchFolder&&) = delete;
    ScratchFolder& operator=(ScratchFolder&&) = delete;

    [[nodiscard]] const std::string& path() const { return folder; }

private:
    std::string folder;
};

} // namespace bench
