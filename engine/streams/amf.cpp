/*
 * Serializes a JSON value into a buffer as AMF0 data behind a short fixed prefix. Convert writes
 * the prefix, then ConvertObject picks the encoding by JSON type and recurses through ConvertArray
 * and ConvertDict for nested values.
 */
#include "streams/amf.h"

#include <json/value.h>

#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/exception.h"

namespace {

enum AmfMarker : unsigned {
    kAmfNumber = 0x00,
    kAmfBoolean = 0x01,
    kAmfString = 0x02,
    kAmfNull = 0x05,
    kAmfEcmaArray = 0x08,
    kAmfObjectEnd = 0x09,
    kAmfStrictArray = 0x0A,
};

// A name or string value: its bytes up to the first NUL, behind a 16-bit length.
void amf_write_short_text(std::string const& text, Bits* bits) {
    size_t n = strnlen(text.data(), text.size());
    // The length field has 16 bits, so a longer text raises an error instead of being cut.
    if (n > 0xFFFF) throw new Error("AMF text of %zu bytes is longer than 65535", n);
    bits->Write(n, 16);
    bits->WriteBytes(text.data(), n);
}

void amf_write_double(double v, Bits* bits) {
    uint64_t raw = 0;
    static_assert(sizeof(raw) == sizeof(v));
    std::memcpy(&raw, &v, sizeof(v));
    bits->Write(raw, 64);
}

}  // namespace

void AMF::Convert(Json::Value value, std::shared_ptr<Buffer> const& buffer) {
    Bits bits(buffer);
    bits.WriteBytes("IMDP", 4);
    bits.Write(1, 8);
    ConvertObject(value, &bits, true);
    // The writer counts in bits; everything written here is a whole number of bytes, so the
    // division is exact.
    buffer->size = bits.pos / 8;
}

void AMF::ConvertObject(Json::Value value, Bits* bits, bool topLevel) {
    switch (value.type()) {
    case Json::objectValue:
        ConvertDict(value, bits);
        break;
    case Json::arrayValue:
        ConvertArray(value, bits, topLevel);
        break;
    case Json::stringValue:
        bits->Write(kAmfString, 8);
        amf_write_short_text(value.asString(), bits);
        break;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        // All numbers become doubles, so integers beyond 2^53 can lose their last digits.
        bits->Write(kAmfNumber, 8);
        amf_write_double(value.asDouble(), bits);
        break;
    case Json::booleanValue:
        bits->Write(kAmfBoolean, 8);
        bits->Write(value.asBool() ? 1 : 0, 8);
        break;
    case Json::nullValue:
        bits->Write(kAmfNull, 8);
        break;
    }
}

void AMF::ConvertArray(Json::Value value, Bits* bits, bool topLevel) {
    // A top-level array gets no marker or count: its elements follow one another as separate
    // values.
    if (!topLevel) {
        bits->Write(kAmfStrictArray, 8);
        bits->Write(value.size(), 32);
    }
    for (Json::Value const& element : value) ConvertObject(element, bits, false);
}

void AMF::ConvertDict(Json::Value value, Bits* bits) {
    bits->Write(kAmfEcmaArray, 8);
    bits->Write(value.size(), 32);
    // getMemberNames answers the names in ascending byte order.
    for (std::string const& name : value.getMemberNames()) {
        amf_write_short_text(name, bits);
        ConvertObject(value[name], bits, false);
    }
    // An empty name and the end marker close the object. {"a": 1} takes 1 + 4 + 2 + 1 + 9 + 3 = 20
    // bytes.
    bits->Write(0, 16);
    bits->Write(kAmfObjectEnd, 8);
}
