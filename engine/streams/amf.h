// Timed metadata as a tagged AMF0 block: "IMDP", version 1, then the AMF0
// encoding of a JSON value.
#pragma once

#include <memory>

class Bits;
class Buffer;

namespace Json {
class Value;
}

class AMF {
public:
    // Writes the block from the start of buffer and sets its size in use to
    // the bytes written. Raises Error when the block does not fit (the size in
    // use is then left as it was) or when a string or member name is longer
    // than 65535 bytes.
    static void Convert(Json::Value value, std::shared_ptr<Buffer> const& buffer);

    // One value by its type: an object is an ECMA array, an array a strict
    // array (at top level its elements one after another, with no marker), a
    // string a short string, any number a double, a boolean a boolean and
    // null the null marker.
    static void ConvertObject(Json::Value value, Bits* bits, bool topLevel);
    static void ConvertArray(Json::Value value, Bits* bits, bool topLevel);
    static void ConvertDict(Json::Value value, Bits* bits);
};
