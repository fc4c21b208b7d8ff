#pragma once

#include "src/console/InputBuffer.h"
#include "src/editor/ILineEditor.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace app {

// Lines read as they come, without editing and without help: the dialogue's reader where
// line editing does not apply. Nothing is remembered.
class PlainLineReader : public ILineEditor {
public:
    // Lines from fd through an InputBuffer, which ends them at a stop request (wakeFd, -1 for
    // none) and keeps a read error; prompts written to out are flushed before each wait.
    PlainLineReader(int fd, int wakeFd, std::ostream& out);
    // Lines from in, whose failures show only in its state.
    PlainLineReader(std::istream& in, std::ostream& out);
    ~PlainLineReader() override = default;

    PlainLineReader(const PlainLineReader&) = delete;
    PlainLineReader& operator=(const PlainLineReader&) = delete;
    PlainLineReader(PlainLineReader&&) = delete;
    PlainLineReader& operator=(PlainLineReader&&) = delete;

    bool readLine(const Help& help, std::string& line) override;
    std::istream& input() override { return in; }
    std::ostream& output() override { return out; }
    [[nodiscard]] int readError() const override;
    void remember(const std::string& line) override;

private:
    std::optional<InputBuffer> buffer; // only when reading a descriptor
    std::istream fromBuffer{nullptr};
    std::istream& in;
    std::ostream& out;
};

} // namespace app
