// Running outside programs (python3, md5sum, sha256sum) from tests as
// independent checks, and scratch files for them to read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace outside {

// Standard output of a shell command; ok false when it could not run or
// exited non-zero.
inline std::string Run(const std::string& command, bool* ok = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (ok) *ok = status == 0;
    return out;
}

// A file in the temp folder, removed when the object goes.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& tag) {
        char name[] = "/tmp/nv-values-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = std::string(name) + tag;
        std::rename(name, path_.c_str());
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& Path() const { return path_; }

    bool Write(const void* data, size_t n) const {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(data, 1, n, f) == n;
        return std::fclose(f) == 0 && ok;
    }
    bool Write(const std::string& text) const { return Write(text.data(), text.size()); }
    std::string Read() const {
        std::string out;
        FILE* f = std::fopen(path_.c_str(), "rb");
        if (!f) return out;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }

private:
    std::string path_;
};

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace outside
