// An abstract source of bytes, read front to back: the TS-to-FLV converter
// reads its input through it, whatever holds the bytes.
#pragma once

class Reader {
public:
    virtual ~Reader() = default;
    // Copies up to count bytes into destination and answers how many were
    // copied (fewer at the end of the data, 0 when nothing is left).
    virtual long ReadBytes(unsigned char* destination, long count) = 0;
    // The number of bytes not yet read.
    virtual long BytesLeft() = 0;
};
