// Shared by the delivery tests: a scratch folder, hexadecimal texts and the
// openssl command-line tool as the outside oracle for the broker's crypto.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils.h"

namespace deliverytest {

// A folder under /tmp removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/vusk_delivery_XXXXXX";
        char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchFolder() {
        if (!path_.empty()) NukeDir(path_.c_str());
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    std::string const& path() const { return path_; }
    std::string file(std::string const& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_bytes(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string read_bytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string hex_of(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The broker key as the brokers compute it: the byte-wise XOR of two
// hexadecimal texts, as hexadecimal text.
inline std::string xor_hex(std::string const& a, std::string const& b) {
    std::string out;
    for (size_t i = 0; i + 1 < a.size() && i + 1 < b.size(); i += 2) {
        unsigned const x = std::stoul(a.substr(i, 2), nullptr, 16) ^ std::stoul(b.substr(i, 2), nullptr, 16);
        char buf[3];
        snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

// Runs the openssl tool; its standard output, or "" with ok false.
inline std::string openssl(std::vector<std::string> args, bool* ok = nullptr) {
    args.insert(args.begin(), "openssl");
    std::string out;
    int const status = runCommand(args, &out);
    if (ok != nullptr) *ok = status == 0;
    return status == 0 ? out : std::string();
}

// AES-128-CBC with PKCS#7 padding of in (a file) into out, or the reverse.
inline bool openssl_cbc(bool encrypt, std::string const& keyHex, std::string const& ivHex, std::string const& in,
                        std::string const& out) {
    bool ok = false;
    openssl({"enc", encrypt ? "-e" : "-d", "-aes-128-cbc", "-K", keyHex, "-iv", ivHex, "-in", in, "-out", out}, &ok);
    return ok;
}

// The first hexadecimal word of "openssl dgst" output for a file.
inline std::string openssl_digest(std::vector<std::string> const& options, std::string const& file) {
    std::vector<std::string> args = {"dgst", "-sha1", "-r"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    std::string const out = openssl(args);
    return out.substr(0, out.find(' '));
}

// The SHA-1 of each file, in order, from one "openssl dgst" run ("" where it failed).
inline std::vector<std::string> openssl_sha1s(std::vector<std::string> const& files) {
    std::vector<std::string> args = {"dgst", "-sha1", "-r"};
    args.insert(args.end(), files.begin(), files.end());
    std::istringstream lines(openssl(args));
    std::vector<std::string> digests;
    for (std::string line; std::getline(lines, line);) digests.push_back(line.substr(0, line.find(' ')));
    digests.resize(files.size());
    return digests;
}

}  // namespace deliverytest
