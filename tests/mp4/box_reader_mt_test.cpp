// Box readers on several threads at once: each read keeps its own senc IV
// size, so the trees match those read on one thread.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <thread>
#include <vector>

#include "box_reader_test_support.h"
#include "mp4/box_json.h"
#include "support/test_support.h"

namespace boxtest {
namespace {

// An encrypted track's tenc (IV size ivSize) and a senc of two samples whose
// IVs fill the box exactly for that size.
Bytes box_reader_mt_file(int ivSize) {
    Bytes tenc = fullbox("tenc", 0, 0, cat({be(0, 2), {1, static_cast<uint8_t>(ivSize)}, Bytes(16, 0x5a)}));
    Bytes moov = box("moov", box("trak", box("sinf", box("schi", tenc))));
    Bytes ivs;
    for (int i = 0; i < 2 * ivSize; ++i) ivs.push_back(static_cast<uint8_t>(ivSize + i));
    Bytes moof = box("moof", box("traf", fullbox("senc", 0, 0, cat({be(2, 4), ivs}))));
    return cat({moov, moof});
}

std::string box_reader_mt_read(Bytes bytes) {
    Bits bits(bytes.data(), bytes.size());
    Json::Value out;
    quarlo::boxread::set_iv_size(-1);
    while (bits.pos < bits.len()) {
        std::unique_ptr<Box> b(ReadBox(0, &bits));
        quarlo::inspect(b.get(), out);
    }
    return quarlo::test::to_str(out);
}

TEST(BoxReaderMtTest, ThreadsKeepTheirOwnIvSize) {
    Bytes eight = box_reader_mt_file(8), sixteen = box_reader_mt_file(16);
    std::string want8 = box_reader_mt_read(eight), want16 = box_reader_mt_read(sixteen);
    ASSERT_NE(want8.find("\"IV\":\"0809"), std::string::npos) << want8;
    ASSERT_NE(want16.find("\"IV\":\"1011"), std::string::npos) << want16;

    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                std::string s = box_reader_mt_read(t % 2 ? sixteen : eight);
                if (round == 0 || s != (t % 2 ? want16 : want8)) got[t] = s;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], t % 2 ? want16 : want8) << "thread " << t;
}

}  // namespace
}  // namespace boxtest
