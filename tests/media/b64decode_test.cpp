// Base64 decoding into a payload of its own, declared with the media types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media/b64decode.h"

#include "core/base64.h"
#include "media/aplofile.h"

TEST(B64DecodeTest, DecodedBytesOrAnEmptyPayload) {
    struct Case {
        char const* text;
        char const* bytes;
    };
    Case const cases[] = {{"Zm9vYmFy", "foobar"}, {"Zm9vYg==", "foob"}, {"Zg", ""}, {"==", ""}, {"Z", ""}, {"", ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        APData const data = quarlo::b64decode(c.text, std::strlen(c.text));
        EXPECT_EQ(data.size(), std::strlen(c.bytes));
        EXPECT_EQ(data.empty() ? std::string() : std::string(reinterpret_cast<char*>(data.bytes()), data.size()),
                  c.bytes);
    }
    // The payload is a copy: round trip of binary bytes.
    std::string const raw("\x00\xff\x10\x80", 4);
    std::string const text = quarlo::b64encode(raw.data(), raw.size());
    APData const data = quarlo::b64decode(text.data(), text.size());
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(std::memcmp(data.bytes(), raw.data(), 4), 0);
}
