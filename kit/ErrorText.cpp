/*
 * Returns what strerror_r returns, since the GNU form may point to a static string and leave the
 * buffer unused.
 */
#include "kit/ErrorText.h"

#include <array>
#include <cstring>

namespace kit {

namespace {

const std::size_t errorTextSize = 256;

} // namespace

std::string errorText(int number)
{
    std::array<char, errorTextSize> text{};
    return strerror_r(number, text.data(), text.size());
}

} // namespace kit
