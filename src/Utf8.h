#pragma once

#include <cstddef>
#include <string>

// UTF-8 text as wide characters and back, whatever the locale. A byte that does not start a
// valid sequence becomes U+DC00 plus the byte (in U+DC80 to U+DCFF, lone surrogates that no
// valid UTF-8 yields), and narrow() gives that byte back: any bytes survive the round trip.
class Utf8 {
public:
    // Decodes the character starting at offset into `character` and moves offset past it.
    // Returns false, changing nothing, when the sequence is unfinished and more bytes may
    // follow (complete is false); at the end of complete text it counts as invalid.
    static bool decode(const std::string& text, std::size_t& offset, bool complete,
                       wchar_t& character);
    static std::wstring widen(const std::string& text);
    static std::string narrow(const std::wstring& wide);
};
