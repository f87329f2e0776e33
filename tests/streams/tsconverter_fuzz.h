// One fuzz input for the readers of outside bytes behind timed metadata and
// HLS ingest: the TS-to-FLV converter over a memory reader, clear and with a
// key, and the AMF0 block writer over the input read as JSON text. Shared by
// the libFuzzer target and the corpus regression test.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "streams/amf.h"
#include "streams/reader.h"
#include "streams/tsconverter.h"

namespace tsconvfuzz {

// The bytes of a vector, read front to back.
class MemReader : public Reader {
public:
    explicit MemReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
    long ReadBytes(unsigned char* destination, long count) override {
        long n = std::max<long>(0, std::min<long>(count, BytesLeft()));
        if (n > 0) std::memcpy(destination, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    long BytesLeft() override { return static_cast<long>(data_.size()) - pos_; }
    void feed(std::vector<uint8_t> const& more) { data_.insert(data_.end(), more.begin(), more.end()); }
    void rewind() { pos_ = 0; }

private:
    std::vector<uint8_t> data_;
    long pos_ = 0;
};

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

// Every queued tag is whole: its size field and previous-tag size agree with its buffer.
inline void check_queue(BufferList* q) {
    while (auto b = q->Pop()) {
        require(b->size >= 15);
        uint8_t const* p = b->data;
        uint64_t size = (uint64_t(p[1]) << 16) | (p[2] << 8) | p[3];
        require(size + 15 == b->size);
        uint64_t prev = (uint64_t(p[11 + size]) << 24) | (p[12 + size] << 16) | (p[13 + size] << 8) | p[14 + size];
        require(prev == size + 11);
    }
}

inline void convert(std::vector<uint8_t> const& ts, bool withKey, bool keepAdts) {
    MemReader reader(ts);
    TsConverter c(&reader);
    c.keepAdtsHeaders = keepAdts;
    if (withKey) {
        unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
        unsigned char iv[16] = {};
        c.SetKeyData(key, iv);
    }
    while (reader.BytesLeft() > 0) c.ConvertData(true);
    c.Discont();
    check_queue(c.getVideoQ());
    check_queue(c.getAudioQ());
    check_queue(c.getMetadataQ());
}

inline void amf(uint8_t const* data, size_t size) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    char const* text = reinterpret_cast<char const*>(data);
    if (!reader->parse(text, text + size, &value, &errors)) return;
    auto block = std::make_shared<Buffer>(1000);
    std::memset(block->data, 0, 1000);
    try {
        AMF::Convert(value, block);
        require(block->size >= 5 && block->size <= 1000 && std::memcmp(block->data, "IMDP\1", 5) == 0);
    } catch (Error* e) {
        require(block->size == 1000);
        delete e;
    }
}

inline int run_one(uint8_t const* data, size_t size) {
    std::vector<uint8_t> ts(data, data + size);
    convert(ts, false, size % 2 == 0);
    convert(ts, true, size % 2 == 1);
    amf(data, size);
    return 0;
}

}  // namespace tsconvfuzz
