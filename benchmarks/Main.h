#pragma once

#include <exception>
#include <iostream>

namespace bench {

// A benchmark's main: the exit status body returns or, when it throws, its error on standard
// error and status 1.
template <typename Body>
int exitStatusOf(const Body& body)
{
    try {
        return body();
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}

} // namespace bench
