// Base64 against the RFC 4648 examples, and the decoder's handling of short
// and malformed texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/mem.h"

namespace {

// Decodes through unbase64 and releases the block.
std::string decode(std::string const& text, int* length_out = nullptr) {
    // The negative start value shows whether unbase64 sets length at all: if it does not, the
    // check for at least 0 below fails.
    int length = -7;
    unsigned char* block = unbase64(text.data(), static_cast<int>(text.size()), &length);
    if (length_out) *length_out = length;
    EXPECT_GE(length, 0);
    // Copying by count keeps zero bytes inside the data, and a null block becomes an empty string.
    std::string result = block ? std::string(reinterpret_cast<char*>(block), static_cast<size_t>(length)) : std::string();
    QuarloFree(block);
    return result;
}

}  // namespace

TEST(Base64Test, Rfc4648ExamplesBothWays) {
    struct Case {
        char const* plain;
        char const* text;
    };
    Case const cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.plain);
        char* text = base64(c.plain, std::strlen(c.plain));
        EXPECT_STREQ(text, c.text);
        QuarloFree(text);
        EXPECT_EQ(quarlo::b64encode(c.plain, std::strlen(c.plain)), c.text);
        // The empty text is left out because unbase64 returns null for it, which
        // ShortAndMalformedTexts covers.
        if (std::strlen(c.text) >= 2) {
            int length = 0;
            EXPECT_EQ(decode(c.text, &length), c.plain);
            EXPECT_EQ(length, static_cast<int>(std::strlen(c.plain)));
        }
    }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Divided by 3 these lengths leave 2, 0 and 1, so each form of padding occurs. 254 and 255
    // bytes both give 4 * 85 = 340 characters, 256 bytes give 344.
    for (size_t n : {size_t{254}, size_t{255}, size_t{256}}) {
        std::string const text = quarlo::b64encode(all.data(), n);
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(decode(text), all.substr(0, n));
    }
    // The 16 bits split into 111110, 111111 and 1111 filled up with two zeros: 62, 63 and 60,
    // which reach both non-alphanumeric characters.
    EXPECT_EQ(quarlo::b64encode("\xfb\xff", 2), "+/8=");
}

TEST(Base64Test, ShortAndMalformedTexts) {
    int length = -1;
    EXPECT_EQ(unbase64("Z", 1, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(unbase64("", 0, &length), nullptr);
    EXPECT_EQ(length, 0);

    struct Case {
        std::string text;
        std::string bytes;
    };
    // In "Zm9*" the values 25, 38, 61 and 0 join to the bytes 66 6f 40 in hex; the 40 comes from
    // the low two bits of 61.
    Case const cases[] = {
        {"==", ""},                        // padding alone decodes nothing, and never a negative count
        {"===", ""},
        {"Zg=", ""},                       // no complete group
        {"Zm9vYg", "foo"},                 // the trailing partial group is not decoded
        {"Zm9*", std::string("fo\x40", 3)}, // a character outside the alphabet counts as 0
        {"Zm9v\n", "foo"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        int n = -1;
        EXPECT_EQ(decode(c.text, &n), c.bytes);
        EXPECT_EQ(n, static_cast<int>(c.bytes.size()));
    }
}
