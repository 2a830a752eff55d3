// Builds "qbmd" chunk data (the sub-chunks after the RIFF header) byte by
// byte for tests, and device-parameter blocks with values poked in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qbmdtest {

inline void PutU16(std::vector<uint8_t>& b, size_t offset, uint16_t v) {
    if (b.size() < offset + 2) b.resize(offset + 2);
    b[offset] = static_cast<uint8_t>(v & 0xFF);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
    if (b.size() < offset + 4) b.resize(offset + 4);
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

// 32 bits as two uint16, high word first.
inline void PutWide(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
    PutU16(b, offset, static_cast<uint16_t>(v >> 16));
    PutU16(b, offset + 2, static_cast<uint16_t>(v & 0xFFFF));
}

inline void AppendU16(std::vector<uint8_t>& b, uint16_t v) { PutU16(b, b.size(), v); }
inline void AppendU32(std::vector<uint8_t>& b, uint32_t v) { PutU32(b, b.size(), v); }
inline void AppendText(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

class Builder {
public:
    Builder& Sub(uint16_t id, const std::vector<uint8_t>& data) {
        AppendU16(bytes, id);
        AppendU32(bytes, static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    Builder& Text(uint16_t id, const std::string& s) { return Sub(id, std::vector<uint8_t>(s.begin(), s.end())); }
    Builder& U16(uint16_t id, uint16_t v) {
        std::vector<uint8_t> d;
        AppendU16(d, v);
        return Sub(id, d);
    }
    // A raw header claiming any size, with no data behind it.
    Builder& Header(uint16_t id, uint32_t size) {
        AppendU16(bytes, id);
        AppendU32(bytes, size);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

// A nested WAVE file as sub-chunk 13 carries it.
inline std::vector<uint8_t> VoiceWave(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels = 1,
                                      uint16_t bits = 16) {
    std::vector<uint8_t> w;
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    AppendText(w, "RIFF");
    AppendU32(w, 36 + dataBytes);
    AppendText(w, "WAVEfmt ");
    AppendU32(w, 16);
    AppendU16(w, 1);
    AppendU16(w, channels);
    AppendU32(w, rate);
    AppendU32(w, rate * channels * bits / 8);
    AppendU16(w, static_cast<uint16_t>(channels * bits / 8));
    AppendU16(w, bits);
    AppendText(w, "data");
    AppendU32(w, dataBytes);
    for (int16_t s : samples) AppendU16(w, static_cast<uint16_t>(s));
    return w;
}

// A device block of the given size, starting with its four-letter tag.
inline std::vector<uint8_t> Block(const char* tag, size_t size) {
    std::vector<uint8_t> b(size, 0);
    if (tag != nullptr) std::memcpy(b.data(), tag, 4);
    return b;
}

}  // namespace qbmdtest
