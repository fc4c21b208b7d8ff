/*
 * Turns the login settings of a NATS destination into what libnats needs at connect time. Login
 * picks one kind of login, reads its file and keeps the secret; apply then registers it, mostly as
 * callbacks that receive raw pointers to members of the Login. For the key logins, UserKey checks
 * and unpacks the seed, derives the public key and signs the server's nonce at each connect. A
 * Login must therefore outlive the options it was applied to and the connections made with them.
 * Buffers that held a secret are wiped with OPENSSL_cleanse once their content has been taken
 * over.
 */
#include "savers/nats/Credentials.h"

#include "kit/net/SettingFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace savers::nats {

namespace {

// The line after the one that holds marker, trimmed; empty when there is none or the block
// ends first.
std::string blockAfter(const std::string& text, const std::string& marker)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(marker) != std::string::npos) {
            // The inner loop goes on reading from the same stream, so it starts on the line after
            // the marker and skips blank lines until it finds content or a dashed line.
            while (std::getline(lines, line)) {
                const std::size_t first = line.find_first_not_of(" \t\r");
                if (first == std::string::npos) {
                    continue;
                }
                if (line.compare(first, 3, "---") == 0) {
                    return {}; // the block's end: it is empty
                }
                // Cuts the "\r" of a file with Windows line ends as well, which getline leaves on
                // the line.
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
        // Old bits run off the top of buffer, which does no harm: at most 12 of them (7 left over
        // and 5 new) are still wanted. "SU" gives 18 and 20, so 18 * 32 + 20 = 596 in ten bits;
        // the upper eight are 149, or 0x95, and two bits wait for the next digit.
        buffer = (buffer << bitsPerDigit) | static_cast<std::uint32_t>(value);
        bits += bitsPerDigit;
        if (bits >= byteBits) {
            bits -= byteBits;
            bytes.push_back(static_cast<char>((buffer >> bits) & byteMask));
        }
    }
    // Fewer than eight bits left over at the end are dropped: the 58 digits of a seed hold 290
    // bits, which are 36 bytes and two spare bits.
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
            // Bits shifted beyond the sixteenth stay in crc until the mask after the loop, but
            // only topBit is tested, so they change nothing. A single byte 0x01 starts as 0x0100,
            // reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
            crc = (crc & topBit) != 0 ? (crc << 1U) ^ polynomial : crc << 1U;
        }
        crc &= 0xffffU; // NOLINT(readability-magic-numbers): sixteen bits
    }
    return static_cast<std::uint16_t>(crc);
}

// RFC 4648 base32 without padding, as NKeys are written.
std::string base32Encode(const std::string& bytes)
{
    const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const int bitsPerDigit = 5;
    const int byteBits = 8;
    const std::uint32_t digitMask = 0x1fU;
    std::string text;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        buffer = (buffer << byteBits) | static_cast<unsigned char>(byte);
        bits += byteBits;
        // One byte can complete two digits: with four bits left over, eight more make twelve,
        // which is two digits and two bits.
        while (bits >= bitsPerDigit) {
            bits -= bitsPerDigit;
            text.push_back(digits[(buffer >> bits) & digitMask]);
        }
    }
    if (bits > 0) {
        // The last bits are filled up with zeros on the right. A lone byte 0xff gives '7' for its
        // first five bits, and the other three become 11100, which is 28, or '4'.
        text.push_back(digits[(buffer << (bitsPerDigit - bits)) & digitMask]);
    }
    return text;
}

// The size of a raw Ed25519 key, private and public alike.
const std::size_t keyBytes = 32;

// The first two bytes of a user's seed ("SU..." in base32): the seed's type and the user's;
// and the first byte of a user's public key ("U...").
const std::array<unsigned char, 2> userSeedPrefix = {0x95, 0x00};
// Its upper five bits are 10100, which is 20, the digit 'U'.
const unsigned char userKeyPrefix = 0xa0;

// With these two deleters a unique_ptr frees the OpenSSL objects on every way out, the throwing
// ones included.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Null when OpenSSL refuses the bytes, for instance for a wrong length; both callers test for it
// before they use the key.
std::unique_ptr<EVP_PKEY, PkeyFree> ed25519(const std::string& privateKey)
{
    return std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()),
        privateKey.size()));
}

// The text with its trailing spaces and line ends cut off (and wiped): a file of one secret,
// as an editor or echo leaves it.
std::string trimmedEnd(std::string text)
{
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    const std::size_t keep = last == std::string::npos ? 0 : last + 1;
    // Wiped before the resize, because a shorter string keeps its old buffer and the cut bytes
    // would stay in it. For "abc\n" keep is 3 and one byte is wiped.
    OPENSSL_cleanse(text.data() + keep, text.size() - keep);
    text.resize(keep);
    return text;
}

// A secret as it may stand inside a JSON string: libnats 3.4 puts the user, password and
// token into its CONNECT line as they are, where a quote or a backslash would end the string
// or change what follows (checked: a password with a quote never logs in).
std::string jsonEscaped(const std::string& text)
{
    std::string escaped;
    const unsigned char firstPrintable = 0x20;
    for (const char letter : text) {
        // Compared as unsigned: where char is signed, the bytes of a UTF-8 letter are negative and
        // would pass for control characters. As it is, they are copied unchanged.
        const auto byte = static_cast<unsigned char>(letter);
        if (letter == '"' || letter == '\\') {
            escaped += '\\';
            escaped += letter;
        } else if (byte < firstPrintable) {
            const char* const hex = "0123456789abcdef";
            const unsigned nibbleBits = 4;
            const unsigned nibbleMask = 0xfU;
            escaped += "\\u00";
            escaped += hex[byte >> nibbleBits];
            escaped += hex[byte & nibbleMask];
        } else {
            escaped += letter;
        }
    }
    return escaped;
}

// A secret read from its file: the whole file but for the line end, refused when empty.
std::string secretFromFile(const std::string& path, const std::string& setting,
                           const std::string& what)
{
    std::string text = trimmedEnd(kit::net::readPrivateSettingFile(path, setting + "="));
    if (text.empty()) {
        throw std::runtime_error(setting + "=" + path + " holds no " + what +
                                 " (only spaces or line ends)");
    }
    // The line ends at the end of the file are gone by now, so a line break found here lies
    // between two lines of content. Without this check it would be escaped and become part of the
    // secret.
    if (text.find('\n') != std::string::npos) {
        OPENSSL_cleanse(text.data(), text.size());
        throw std::runtime_error(setting + "=" + path +
                                 " holds more than one line: it must hold the " + what + " alone");
    }
    // The escaped text is a new string, so the plain one still has to be wiped. It may be longer
    // than the secret in the file and is fit only for the CONNECT line.
    std::string escaped = jsonEscaped(text);
    OPENSSL_cleanse(text.data(), text.size());
    return escaped;
}

natsStatus jwtFromCredentials(char** userJwt, char** /*customErrTxt*/, void* closure)
{
    // The closure is the Credentials that Login::apply registered.
    const auto* credentials = static_cast<const Credentials*>(closure);
    *userJwt = strdup(credentials->jwt().c_str()); // libnats frees it
    return *userJwt == nullptr ? NATS_NO_MEMORY : NATS_OK;
}

// libnats calls it at every connect with the server's nonce; a server that asks for no
// signature (one without authentication) sends none, and gets no signature back.
template <typename Signer>
natsStatus signNonce(char** customErrTxt, unsigned char** signature, int* signatureLength,
                     const char* nonce, void* closure)
{
    *signature = nullptr;
    *signatureLength = 0;
    if (nonce == nullptr || *nonce == '\0') {
        return NATS_OK;
    }
    // No exception may leave this function, since its caller is C code. The text of the error goes
    // to libnats in customErrTxt instead.
    try {
        const std::string signed_ = static_cast<const Signer*>(closure)->signForLibnats(nonce);
        // libnats frees it.
        *signature = static_cast<unsigned char*>(malloc(signed_.size())); // NOLINT
        if (*signature == nullptr) {
            return NATS_NO_MEMORY;
        }
        // Copied by length and not as a C string: a signature is raw bytes and may hold zeros.
        std::memcpy(*signature, signed_.data(), signed_.size());
        *signatureLength = static_cast<int>(signed_.size());
        return NATS_OK;
    } catch (const std::exception& error) {
        *customErrTxt = strdup(error.what());
        return NATS_ERR;
    }
}

const char* tokenOf(void* closure)
{
    // Points into the Login's own secret, without a copy, so that string must neither change nor
    // go away while libnats may still ask for it.
    return static_cast<const std::string*>(closure)->c_str();
}

void check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK) {
        throw std::runtime_error("cannot set up the login with " + what + ": " +
                                 natsStatus_GetText(status));
    }
}

} // namespace

// Unpacks a seed of 36 bytes: two of prefix, the 32 of the private key and two of checksum. All of
// it is checked before anything is kept, and the public key is computed from the private one, as
// the seed does not contain it.
UserKey::UserKey(std::string seed, const std::string& where)
{
    const std::size_t prefixBytes = 2;
    const std::size_t crcBytes = 2;
    std::string raw = base32Decode(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
    // The length comes first, as the later tests read fixed places in raw, and text that is not
    // base32 decodes to nothing. The checksum covers prefix and key and is stored low byte first:
    // 0x1021 stands as 0x21, 0x10.
    const bool valid = raw.size() == prefixBytes + keyBytes + crcBytes &&
                       crc16(data, prefixBytes + keyBytes) ==
                           static_cast<std::uint16_t>(data[prefixBytes + keyBytes] |
                                                      (data[prefixBytes + keyBytes + 1] << 8)) &&
                       data[0] == userSeedPrefix[0] && data[1] == userSeedPrefix[1];
    if (!valid) {
        OPENSSL_cleanse(raw.data(), raw.size());
        throw std::runtime_error(where +
                                 " holds no valid user NKey seed (SU... with its checksum)");
    }
    privateKey = raw.substr(prefixBytes, keyBytes);
    OPENSSL_cleanse(raw.data(), raw.size());
    const auto key = ed25519(privateKey);
    std::string publicBytes(keyBytes, '\0');
    // OpenSSL reads size as the room in the buffer and sets it to the number of bytes written,
    // which is why it is compared again after the call.
    std::size_t size = publicBytes.size();
    if (key == nullptr ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicBytes.data()),
                                    &size) != 1 ||
        size != keyBytes) {
        throw std::runtime_error("cannot derive the public key of the NKey seed in " + where);
    }
    // The public form has a prefix of one byte where the seed has two. With 32 bytes of key and
    // two of checksum that makes 35 bytes, or 280 bits, which fill 56 digits exactly.
    std::string encoded = static_cast<char>(userKeyPrefix) + publicBytes;
    const std::uint16_t crc =
        crc16(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
    const unsigned byteBits = 8;
    const unsigned lowByte = 0xffU;
    // Low byte first, the same order the check of the seed reads.
    encoded.push_back(static_cast<char>(crc & lowByte));
    encoded.push_back(static_cast<char>(crc >> byteBits));
    userPublicKey = base32Encode(encoded);
}

UserKey::~UserKey()
{
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
}

std::string UserKey::sign(const std::string& nonce) const
{
    const auto key = ed25519(privateKey);
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    const std::size_t signatureBytes = 64;
    std::string signature(signatureBytes, '\0');
    std::size_t size = signature.size();
    // Ed25519 takes no separate digest, so the digest argument is null, and the nonce has to be
    // signed in a single EVP_DigestSign call, as OpenSSL has no piecewise update for this key
    // type.
    if (key == nullptr || context == nullptr ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) != 1) {
        throw std::runtime_error("cannot sign the server's nonce with the NKey seed");
    }
    signature.resize(size);
    return signature;
}

std::string UserKey::signForLibnats(const std::string& nonce) const
{
    std::string signature = sign(nonce);
    // Ed25519 is deterministic: the same nonce would give the same signature again, so signing
    // once more here could not help. About one nonce in 256 ends up in this branch.
    if (signature.empty() || signature[0] == '\0') {
        throw std::runtime_error("the signature of the server's nonce begins with a zero byte, "
                                 "which libnats 3.4 leaves out of the login (and the server "
                                 "would refuse it): connecting again, for a new nonce");
    }
    return signature;
}

Credentials::Credentials(const std::string& path)
{
    std::string text = kit::net::readPrivateSettingFile(path, "creds=");
    const std::string where = "creds=" + path;
    userJwt = blockAfter(text, "BEGIN NATS USER JWT");
    std::string seed = blockAfter(text, "BEGIN USER NKEY SEED");
    // Both blocks have been copied out by now; the whole file's text held the seed too.
    OPENSSL_cleanse(text.data(), text.size());
    if (userJwt.empty()) {
        OPENSSL_cleanse(seed.data(), seed.size());
        throw std::runtime_error(where + " holds no user JWT (a NATS credentials file has it "
                                         "after -----BEGIN NATS USER JWT-----)");
    }
    try {
        // A file without a seed block gets here with an empty seed, which UserKey refuses by its
        // length. The new message names the block a credentials file must have.
        key = std::make_unique<UserKey>(std::move(seed), where);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(where + " holds no valid user NKey seed (SU..., after "
                                         "-----BEGIN USER NKEY SEED-----)");
    }
}

Login::Login(const NatsDestination& destination)
{
    // The first setting that is filled in wins, in the order creds, user, token_file, nkey; with
    // none of them the Login stays empty and apply sets nothing. The text in tried ends up in
    // error messages, so it names files and the user but never a secret.
    if (!destination.creds.empty()) {
        tried = "creds=" + destination.creds;
        credentials = std::make_unique<Credentials>(destination.creds);
    } else if (!destination.user.empty()) {
        tried = "user=" + destination.user + " and password_file=" + destination.passwordFile;
        // The name goes into the same CONNECT line as the password and needs the same escaping.
        user = jsonEscaped(destination.user);
        secret = secretFromFile(destination.passwordFile, "password_file", "password");
    } else if (!destination.tokenFile.empty()) {
        tried = "token_file=" + destination.tokenFile;
        secret = secretFromFile(destination.tokenFile, "token_file", "token");
    } else if (!destination.nkey.empty()) {
        tried = "nkey=" + destination.nkey;
        std::string seed = trimmedEnd(kit::net::readPrivateSettingFile(destination.nkey, "nkey="));
        // A seed alone, or on the file's last line after a comment that names it.
        const std::size_t line = seed.find_last_of('\n');
        // The trailing line ends were trimmed first; otherwise the last line break would be the
        // one after the seed, and the erase would take the seed as well. From "# name\nSU..." the
        // first seven characters are wiped and removed.
        if (line != std::string::npos) {
            OPENSSL_cleanse(seed.data(), line + 1);
            seed.erase(0, line + 1);
        }
        nkey = std::make_unique<UserKey>(trimmedEnd(std::move(seed)), tried);
    }
}

Login::~Login()
{
    // Covers the password or the token; a key login keeps its secret in UserKey, whose destructor
    // wipes it.
    OPENSSL_cleanse(secret.data(), secret.size());
}

void Login::apply(natsOptions* options)
{
    // Tells the kinds of login apart by which members the constructor filled. The user is tested
    // before the secret, because a password login fills both and a token login only the secret.
    if (credentials != nullptr) {
        check(natsOptions_SetUserCredentialsCallbacks(options, jwtFromCredentials,
                                                      credentials.get(), signNonce<Credentials>,
                                                      credentials.get()),
              tried);
    } else if (!user.empty()) {
        check(natsOptions_SetUserInfo(options, user.c_str(), secret.c_str()), tried);
    } else if (!secret.empty()) {
        // Asked for at every connect, rather than a copy of it kept in the options.
        check(natsOptions_SetTokenHandler(options, tokenOf, &secret), tried);
    } else if (nkey != nullptr) {
        // The public key says who logs in, and the signature made by the callback proves it; the
        // seed itself is not handed to libnats.
        check(
            natsOptions_SetNKey(options, nkey->publicKey().c_str(), signNonce<UserKey>, nkey.get()),
            tried);
    }
}

std::string Login::refusedHint() const
{
    // Empty only when the constructor found no login setting, so the hint can tell a missing login
    // from a refused one.
    if (tried.empty()) {
        return " (the server wants a login: name one with creds=FILE, "
               "user=NAME&password_file=FILE, token_file=FILE or nkey=SEED_FILE)";
    }
    return " (the server refused the login with " + tried + ")";
}

} // namespace savers::nats
