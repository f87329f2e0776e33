// Random bytes into each caption input: the CEA-608 data parser (with the
// decoder collecting), the TTML converter, the SCC reader and the teletext
// decoder. Each ends quickly, says clearly when it refuses the bytes, and
// logs a bounded amount whatever the input's length.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "captions/captionparser.h"
#include "captions/scc_captions.h"
#include "captions/teletext.h"
#include "captions/ttml_convert.h"
#include "graph/graph.h"
#include "support/test_support.h"

namespace {

std::vector<uint8_t> random_input_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

size_t random_input_log_bytes() {
    size_t n = 0;
    for (auto const& l : quarlo_test::LogCapture::lines()) n += l.size() + 1;
    return n;
}

std::string scc_error_of(std::vector<uint8_t>& bytes, char const* name) {
    quarlo::GenericGraph graph("random");
    auto* c = new SCCCaptions();
    graph.AddComponent(c);
    FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    if (f == nullptr) return "fmemopen failed";
    std::string const text = quarlo_test::error_text([&] { c->Read(f, name); });
    std::fclose(f);
    return text;
}

}  // namespace

TEST(CaptionRandomBytesTest, EachInputEndsFastWithClearErrorAndBoundedLog) {
    quarlo_test::LogCapture capture(1);
    auto const started = std::chrono::steady_clock::now();
    for (unsigned seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> bytes = random_input_bytes(size_t(1) << 16, seed);

        quarlo_test::LogCapture::clear();
        CaptionParser parser;
        parser.collect = true;
        parser.ParseCaptions(bytes.data(), bytes.size(), 0);
        std::vector<quarlo::cc_data_pkt_t> triplets;
        parser.pull(triplets, -1);
        EXPECT_LE(quarlo_test::LogCapture::lines().size(), 16u);

        quarlo_test::LogCapture::clear();
        TTMLConvert ttml(1920, 1080);
        EXPECT_EQ(quarlo_test::error_text(
                      [&] { ttml.Convert(reinterpret_cast<char const*>(bytes.data()), bytes.size(), "en"); }),
                  "Unable to parse TTML");
        EXPECT_EQ(ttml.NumTracks(), 0);
        EXPECT_LE(quarlo_test::LogCapture::lines().size(), 4u);

        for (char const* name : {"random.scc", "random.sc2", "random.ccp"}) {
            quarlo_test::LogCapture::clear();
            EXPECT_EQ(scc_error_of(bytes, name).rfind("Unknown SCC version: ", 0), 0u) << name;
            EXPECT_LE(random_input_log_bytes(), 4096u) << name;
        }

        // Past a valid first line every damaged line and character is a
        // warning: their number and length are bounded, not the file's.
        for (char const* header : {"Scenarist_SCC V1.0\n", "quarlo cc_data_pkts\n"}) {
            std::string const first(header);
            std::vector<uint8_t> file(first.begin(), first.end());
            file.insert(file.end(), bytes.begin(), bytes.end());
            quarlo_test::LogCapture::clear();
            EXPECT_EQ(scc_error_of(file, first[0] == 'S' ? "random.scc" : "random.ccp"), "");
            EXPECT_LE(random_input_log_bytes(), 4096u) << header;
        }
        // One endless first line: the refusal quotes only its start.
        std::vector<uint8_t> oneLine = bytes;
        for (auto& b : oneLine) b = b == '\n' || b == '\r' || b == 0 ? 'x' : b;
        quarlo_test::LogCapture::clear();
        std::string const refused = scc_error_of(oneLine, "random.scc");
        EXPECT_EQ(refused.rfind("Unknown SCC version: ", 0), 0u);
        EXPECT_LE(refused.size(), 200u);
        EXPECT_LE(random_input_log_bytes(), 4096u);

        quarlo_test::LogCapture::clear();
        int events = 0;
        Teletext::TeletextDecoder teletext([&](Teletext::PageEvent const&) { ++events; });
        EXPECT_EQ(teletext.ProcessInput(0, bytes.data(), bytes.size()), bytes.size());
        // The same bytes behind a subtitle data identifier are walked unit by unit.
        bytes[0] = 0x10;
        EXPECT_EQ(teletext.ProcessInput(3600, bytes.data(), bytes.size()), bytes.size());
        EXPECT_LE(random_input_log_bytes(), 4096u);
    }
    // No hang: generous for a loaded two-core machine under a sanitizer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}
