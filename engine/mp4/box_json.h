// JSON views of boxes read by ReadBox, and the JSON helpers that host programs
// and tests use to save and compare such documents.
#pragma once

#include <string>

namespace Json {
class Value;
}
class Box;

namespace quarlo {

// Appends one JSON object for box (and its descendants under "children") to out.
void inspect(Box const* box, Json::Value& out);

// Reads the MP4 file at path box by box and appends each top-level box's
// object to out. Raises Error when the file does not open or a box is
// malformed. senc boxes take their IV size from the file's own tenc.
void parse_mp4_to_json(std::string const& path, Json::Value& out);

namespace test {
// Tab-indented JSON into path; false when the file cannot be written.
bool save(std::string const& path, Json::Value const& value);
// Compact JSON without surrounding white space.
std::string to_str(Json::Value const& value);
// As to_str, without the object's member "captured".
std::string to_str_sans_captured(Json::Value const& value);
// Parses text (comments allowed); invalid text gives what the parser left.
Json::Value to_json(std::string const& text);
Json::Value to_json(char const* text);
// Compares members or elements pairwise in iteration order, each without its
// "captured" member; names are not compared. Two scalars count as the same.
bool same(Json::Value const& a, Json::Value const& b);
}  // namespace test

}  // namespace quarlo
