# Writes the PEM file IN as a C++ byte array (with a terminating NUL that the
# size leaves out) into the source file OUT. Run with cmake -P.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace quarlo::detail {\n"
  "extern unsigned char const ca_bundle[] = {\n${bytes}0x00};\n"
  "extern std::size_t const ca_bundle_size = ${size};\n"
  "}  // namespace quarlo::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
