// JSON texts in the service tests: parsing a literal and writing compactly.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <string>

namespace nettest {

// The value of a JSON text; a text that does not parse fails the test.
inline Json::Value parse_json(std::string const& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Compact JSON text without the final line feed.
inline std::string compact_json(Json::Value const& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

}  // namespace nettest
