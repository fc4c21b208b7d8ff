/*
 * Reads a credentials file once, keeps its JWT and the 32-byte Ed25519 seed, and signs nonces with
 * that seed. The constructor picks the two blocks out of the text, decodes the seed from base32,
 * and checks its length, checksum and prefix before taking the key from the middle. An object that
 * exists therefore has a non-empty JWT and a checked key, which sign() relies on. sign() builds
 * its OpenSSL objects anew for each call and changes no member.
 */
#include "Credentials.h"

#include "SettingFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace natssaver {

namespace {

// The line after the one that holds marker, trimmed; empty when there is none or the block
// ends first.
std::string blockAfter(const std::string& text, const std::string& marker)
{
    // Both loops read from one stream, so the inner loop goes on from the line after the marker.
    // Blank lines are skipped, and trimming \r lets a file with CRLF line ends give the same
    // value.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(marker) != std::string::npos) {
            while (std::getline(lines, line)) {
                const std::size_t first = line.find_first_not_of(" \t\r");
                if (first == std::string::npos) {
                    continue;
                }
                if (line.compare(first, 3, "---") == 0) {
                    return {}; // the block's end: it is empty
                }
                const std::size_t last = line.find_last_not_of(" \t\r");
                return line.substr(first, last - first + 1);
            }
        }
    }
    return {};
}

// RFC 4648 base32 without padding, as NKeys are written; empty for anything else.
std::string base32Decode(const std::string& text)
{
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    const int bitsPerDigit = 5;
    const int byteBits = 8;
    const int firstDigitValue = 26; // '2' follows 'Z'
    const std::uint32_t byteMask = 0xffU;
    for (const char letter : text) {
        int value = 0;
        if (letter >= 'A' && letter <= 'Z') {
            value = letter - 'A';
        } else if (letter >= '2' && letter <= '7') {
            value = letter - '2' + firstDigitValue;
        } else {
            return {};
        }
        // "SU" shows the packing: S is 18 and U is 20, so the buffer becomes 18 * 32 + 20 = 596
        // with 10 bits; 596 >> 2 gives the byte 0x95, and 2 bits wait for the next digit. Bits
        // already used stay in the buffer, and the mask keeps them out of the next byte.
        buffer = (buffer << bitsPerDigit) | static_cast<std::uint32_t>(value);
        bits += bitsPerDigit;
        if (bits >= byteBits) {
            bits -= byteBits;
            bytes.push_back(static_cast<char>((buffer >> bits) & byteMask));
        }
    }
    // Leftover bits are dropped: a seed's 58 digits hold 290 bits, of which its 36 bytes use 288.
    return bytes;
}

// The CRC-16 (XMODEM) an NKey ends with.
std::uint16_t crc16(const unsigned char* data, std::size_t size)
{
    const unsigned byteBits = 8;
    const unsigned topBit = 0x8000U;
    const unsigned polynomial = 0x1021U;
    unsigned crc = 0;
    for (std::size_t index = 0; index < size; ++index) {
        crc ^= static_cast<unsigned>(data[index]) << byteBits;
        for (unsigned bit = 0; bit < byteBits; ++bit) {
            crc = (crc & topBit) != 0 ? (crc << 1U) ^ polynomial : crc << 1U;
        }
        // Shifts can carry bits above the sixteenth; the loop tests only bit 15, so clearing them
        // once a byte is enough.
        crc &= 0xffffU; // NOLINT(readability-magic-numbers): sixteen bits
    }
    return static_cast<std::uint16_t>(crc);
}

// The first two bytes of a user's seed ("SU..." in base32): the seed's type and the user's.
const std::array<unsigned char, 2> userSeedPrefix = {0x95, 0x00};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

Credentials::Credentials(const std::string& path)
{
    std::string text = kit::net::readSettingFile(path, "creds=");
    const std::string where = "creds=" + path;
    userJwt = blockAfter(text, "BEGIN NATS USER JWT");
    std::string seed = blockAfter(text, "BEGIN USER NKEY SEED");
    // Wiped once both blocks have been copied out, since the whole text includes the seed.
    OPENSSL_cleanse(text.data(), text.size());
    const std::size_t prefixBytes = 2;
    const std::size_t keyBytes = 32;
    const std::size_t crcBytes = 2;
    std::string raw = base32Decode(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (userJwt.empty()) {
        throw std::runtime_error(where + " holds no user JWT (a NATS credentials file has it "
                                         "after -----BEGIN NATS USER JWT-----)");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
    // The length test comes first because the others index up to byte 35. The checksum covers the
    // first 34 bytes and is stored low byte first: 0x34 0x12 stands for 0x1234.
    const bool valid = raw.size() == prefixBytes + keyBytes + crcBytes &&
                       crc16(data, prefixBytes + keyBytes) ==
                           static_cast<std::uint16_t>(data[prefixBytes + keyBytes] |
                                                      (data[prefixBytes + keyBytes + 1] << 8)) &&
                       data[0] == userSeedPrefix[0] && data[1] == userSeedPrefix[1];
    if (!valid) {
        OPENSSL_cleanse(raw.data(), raw.size());
        throw std::runtime_error(where + " holds no valid user NKey seed (SU..., after "
                                         "-----BEGIN USER NKEY SEED-----)");
    }
    privateKey = raw.substr(prefixBytes, keyBytes);
    OPENSSL_cleanse(raw.data(), raw.size());
}

Credentials::~Credentials()
{
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
}

std::string Credentials::sign(const std::string& nonce) const
{
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()),
        privateKey.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    const std::size_t signatureBytes = 64;
    std::string signature(signatureBytes, '\0');
    std::size_t size = signature.size();
    // The tests run in order, so a null key or context never reaches the calls that use it.
    // Ed25519 does its own hashing, hence the null digest, and signs in one call.
    if (key == nullptr || context == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) != 1) {
        throw std::runtime_error("cannot sign the server's nonce with the creds= seed");
    }
    signature.resize(size);
    return signature;
}

} // namespace natssaver
