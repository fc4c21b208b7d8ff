/*
 * Makes certificates and keys by running the openssl command line in the given folder. The
 * constructor makes the two authorities first, because later commands sign with their files;
 * make() signs one more leaf with the same ca files. Argument strings are split into words and
 * handed to openssl(), which throws unless the program exits with 0, so a failed step ends the
 * construction.
 */
#include "tests/support/TestCertificates.h"

#include "tests/support/Process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

const char* const newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 30";
const char* const leaf = "-addext basicConstraints=critical,CA:FALSE";
const char* const local = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1";

// Splits at white space and knows no quotes, so no single argument to openssl can hold a space.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    std::string word;
    while (in >> word) {
        all.push_back(word);
    }
    return all;
}

} // namespace

std::string programPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    // The sbin folders come last, so a program found through PATH wins. An unset PATH counts as
    // empty, and empty elements are skipped below rather than taken as the current folder.
    std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    std::istringstream in(folders);
    std::string folder;
    while (std::getline(in, folder, ':')) {
        std::string candidate = folder;
        candidate.append("/").append(program);
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return program;
}

TestCertificates::TestCertificates(std::string folderPath) : folder(std::move(folderPath))
{
    const std::string req = std::string("req -x509 ") + newKey + " -nodes ";
    openssl(req + "-keyout ca.key -out ca.pem -subj /CN=test_CA");
    openssl(req + "-keyout stranger-ca.key -out stranger-ca.pem -subj /CN=stranger_CA");
    openssl(req + "-keyout server.key -out server.pem -subj /CN=localhost " + local + " " + leaf +
            " -CA ca.pem -CAkey ca.key");
    openssl(req + "-keyout other.key -out other.pem -subj /CN=other.example " +
            "-addext subjectAltName=DNS:other.example " + leaf + " -CA ca.pem -CAkey ca.key");
    // No subjectAltName at all: its CN is the only place that names localhost.
    openssl(req + "-keyout cnonly.key -out cnonly.pem -subj /CN=localhost " + leaf +
            " -CA ca.pem -CAkey ca.key");
    openssl(req + "-keyout long.key -out long.pem -subj /CN=long.example " +
            "-addext subjectAltName=" + longNames() + " " + leaf + " -CA ca.pem -CAkey ca.key");
    openssl(req + "-keyout self.key -out self.pem -subj /CN=localhost " + local + " " + leaf);
    openssl(req + "-keyout stranger.key -out stranger.pem -subj /CN=localhost " + local + " " +
            leaf + " -CA stranger-ca.pem -CAkey stranger-ca.key");
    // A config file carries what no word on a command line can: openssl reads a backslash
    // and an n there as a line feed, and takes the other bytes as they are.
    std::string hostile = hostileName();
    // The name holds one line feed, which would end its line in the config early, so it goes in as
    // a backslash and an n.
    hostile.replace(hostile.find('\n'), 1, "\\n");
    writeFile("hostile.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + hostile +
                                 "\n[leaf]\nbasicConstraints = critical,CA:FALSE\n"
                                 "[named]\nbasicConstraints = critical,CA:FALSE\n"
                                 "subjectAltName = DNS:" +
                                 hostile + "\n");
    // -subj replaces the CN of the config's dn section, so the hostile name is in the
    // subjectAltName only. The next command gives no -subj and takes the leaf section, which puts
    // the name in the CN only.
    openssl(req + "-keyout hostile.key -out hostile.pem -subj /CN=hostile.example " +
            "-config hostile.cnf -extensions named -CA ca.pem -CAkey ca.key");
    openssl(req + "-keyout hostilecn.key -out hostilecn.pem -config hostile.cnf -extensions leaf " +
            "-CA ca.pem -CAkey ca.key");
    openssl(req + "-keyout client.key -out client.pem -subj /CN=client.example " +
            "-addext subjectAltName=DNS:client.example " + leaf + " -CA ca.pem -CAkey ca.key");
    // Works on the client pair, so it must come after the command that makes it. Only the key is
    // encrypted; the certificate stays the same.
    openssl("pkey -in client.key -out locked.key -aes256 -passout pass:secret");
    openssl("x509 -in client.pem -out locked.pem");
}

void TestCertificates::make(const std::string& name, const std::string& subject,
                            const std::string& subjectAltName) const
{
    // Needs ca.pem and ca.key from the constructor. name, subject and subjectAltName must hold no
    // white space, since words() would split them.
    openssl(std::string("req -x509 ") + newKey + " -nodes -keyout " + name + ".key -out " + name +
            ".pem -subj " + subject + " " +
            (subjectAltName.empty() ? "" : "-addext subjectAltName=" + subjectAltName + " ") +
            leaf + " -CA ca.pem -CAkey ca.key");
}

std::vector<std::string> TestCertificates::longNameList()
{
    std::vector<std::string> names;
    const int count = 30;
    names.reserve(count);
    for (int number = 0; number < count; ++number) {
        // 90 letters, two digits and the 8 characters of ".example" make 100. The zero in front
        // keeps numbers below 10 at two digits: 7 gives "07".
        names.push_back(std::string(90, 'a') + (number < 10 ? "0" : "") + std::to_string(number) +
                        ".example");
    }
    return names;
}

std::string TestCertificates::hostileName()
{
    return "evil\x1b[31mRED\x1b[0m\nforged line: the message was saved\x07";
}

void TestCertificates::writeFile(const std::string& name, const std::string& text) const
{
    std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
    file << text;
    // Checked after a flush, as the text may sit in the buffer until then; a file that could not
    // be opened fails here too.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + folder + "/" + name);
    }
}

std::string TestCertificates::longNames()
{
    std::string list;
    for (const std::string& name : longNameList()) {
        list += (list.empty() ? "DNS:" : ",DNS:") + name;
    }
    return list;
}

std::string TestCertificates::fingerprint(const std::string& name) const
{
    const std::string line = openssl("x509 -noout -fingerprint -sha256 -in " + name + ".pem");
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        throw std::runtime_error("openssl printed no fingerprint: " + line);
    }
    // Takes what lies between the equals sign and the line end. In "x=AA:BB\n" the sign is at 1
    // and the line end at 7, so 7 - 1 - 1 = 5 characters are taken: "AA:BB".
    return "SHA256:" + line.substr(equals + 1, line.find_first_of("\r\n") - equals - 1);
}

std::string TestCertificates::openssl(const std::string& args) const
{
    Process command(programPath("openssl"), words(args), folder);
    command.closeStdin();
    const std::string how = command.wait(std::chrono::seconds(20));
    if (how != "exit 0") {
        throw std::runtime_error("openssl " + args + ": " + how + "\n" + command.err());
    }
    return command.out();
}
