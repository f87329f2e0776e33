#include <json/reader.h>
#include <json/value.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/buffer.h"
#include "core/exception.h"
#include "streams/amf.h"
#include "support/test_support.h"

namespace {

Json::Value amf_json(std::string const& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

std::string amf_hex_of(Json::Value const& v, size_t room = 1000) {
    auto b = std::make_shared<Buffer>(room);
    std::memset(b->data, 0, room);
    AMF::Convert(v, b);
    std::string out;
    char digits[3];
    for (uint64_t i = 0; i < b->size; ++i) {
        snprintf(digits, sizeof digits, "%02x", b->data[i]);
        out += digits;
    }
    return out;
}

TEST(AMFTest, EncodesEachJsonTypeAsAmf0) {
    struct Case {
        char const* json;
        char const* hex;
    } const cases[] = {
        {R"({"a":1})", "494d445001080000000100016100" "3ff0000000000000" "000009"},
        {"[]", "494d445001"},
        // Top-level array: the values one after another; nested: a strict array.
        {R"(["x",[-1]])", "494d445001" "02000178" "0a00000001" "00bff0000000000000"},
        // Members in byte order; a real is a number, a boolean 01 + byte, null 05;
        // the count stays the number of members.
        {R"({"r":1.5,"b":true,"n":null})",
         "494d445001" "0800000003" "0001620101" "00016e05" "000172003ff8000000000000" "000009"},
        // A string ends at its first NUL byte.
        {R"({"s":"ab\u0000cd"})", "494d445001" "0800000001" "000173" "0200026162" "000009"},
        {"18446744073709551615", "494d445001" "0043f0000000000000"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        std::string want = c.hex;
        EXPECT_EQ(amf_hex_of(amf_json(c.json)), want);
    }
}

TEST(AMFTest, LongStringsAndBufferLimits) {
    // A 300-byte string gets the length bytes 01 2C.
    Json::Value v(std::string(300, 'z'));
    auto b = std::make_shared<Buffer>(1000);
    AMF::Convert(v, b);
    ASSERT_EQ(b->size, 5u + 3 + 300);
    EXPECT_EQ(b->data[5], 0x02);
    EXPECT_EQ(b->data[6], 0x01);
    EXPECT_EQ(b->data[7], 0x2C);

    // Too large for the buffer: an Error, size in use untouched, bytes beyond
    // the buffer never written (AddressSanitizer watches the owned block).
    auto small = std::make_shared<Buffer>(20);
    small->size = 20;
    Json::Value big;
    big["k"] = std::string(40, 'q');
    EXPECT_NE(quarlo_test::error_text([&] { AMF::Convert(big, small); }), "");
    EXPECT_EQ(small->size, 20u);

    // Longer than a 16-bit length can say.
    Json::Value huge(std::string(70000, 'h'));
    auto roomy = std::make_shared<Buffer>(80000);
    roomy->size = 80000;
    EXPECT_NE(quarlo_test::error_text([&] { AMF::Convert(huge, roomy); }).find("65535"), std::string::npos);
    EXPECT_EQ(roomy->size, 80000u);
}

}  // namespace
