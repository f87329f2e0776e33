// Network-interface counters from a /proc/net/dev text and from the live
// file during local traffic, sample history, rates and the JSON forms.
#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/nicinfo.h"
#include "support/peer_process.h"
#include "support/join_at_end.h"

namespace {

// The loopback's received bytes as /proc/net/dev shows them now.
uint64_t nicinfo_lo_in() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        // The two heading lines of the table use "|" and hold no colon, so they drop out here.
        size_t const colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are right-aligned with spaces, which would otherwise make "    lo" differ from
        // "lo".
        name.erase(0, name.find_first_not_of(' '));
        // stoull skips leading blanks and stops at the first non-digit, so of all the columns
        // after the colon only the first, the received bytes, is read.
        if (name == "lo") return std::stoull(line.substr(colon + 1));
    }
    // Zero also stands for a missing loopback; the download test takes it as a reason not to run.
    return 0;
}

// Builds a sample with fixed counters: each name maps to its received bytes first and its sent
// bytes second.
NetworkInterfaceMap nicinfo_map(std::map<std::string, std::pair<uint64_t, uint64_t>> const& counters) {
    auto map = std::make_shared<NetworkInterfaceMap::element_type>();
    for (auto const& [name, c] : counters) (*map)[name] = std::make_shared<NetworkInterfaceInfoSimple>(c.first, c.second);
    return map;
}

}  // namespace

TEST(NetworkInterfaceInfoTest, LinuxProviderReadsSixtyFourBitCounters) {
    std::string const path = ::testing::TempDir() + "/nicinfo_dev_" + std::to_string(getpid());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the provider opens it. The rows cover a padded name, a counter directly after the
    // colon, and a row whose second column is not a number.
    std::ofstream(path) << "Inter-|   Receive                                                |  Transmit\n"
                           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
                           "    lo: 18446744073709551000 10 0 0 0 0 0 0 42 10 0 0 0 0 0 0\n"
                           "  eth0:1234 5 0 0 0 0 0 0 5678 6 0 0 0 0 0 0\n"
                           "broken: 12 x\n";
    auto map = NetworkInterfaceInfoProviderLinux(path).GetNetworkInterfaceInfo();
    ASSERT_NE(map, nullptr);
    // The headings and the "broken" row yield no entry, and that bad row does not spoil the good
    // ones.
    ASSERT_EQ(map->size(), 2u);
    // This value is 615 below the 64-bit maximum: a signed 64-bit integer cannot hold it and a
    // double would round it.
    EXPECT_EQ(map->at("lo")->GetInBytes(), 18446744073709551000ull);
    // Sent bytes are the ninth number after the colon, behind the eight receive columns.
    EXPECT_EQ(map->at("lo")->GetOutBytes(), 42u);
    EXPECT_EQ(map->at("eth0")->GetInBytes(), 1234u);
    EXPECT_EQ(map->at("eth0")->GetOutBytes(), 5678u);
    std::remove(path.c_str());
    // An unreadable file gives a null map, unlike the stub, which gives a map with no entries.
    EXPECT_EQ(NetworkInterfaceInfoProviderLinux("/nonexistent/dev").GetNetworkInterfaceInfo(), nullptr);
    EXPECT_TRUE(NetworkInterfaceInfoProviderStub().GetNetworkInterfaceInfo()->empty());
}

TEST(NetworkInterfaceInfoTest, LiveLoopbackCountersGrowWithLocalTraffic) {
    NetworkInterfaceInfoProviderLinux provider;
    auto before = provider.GetNetworkInterfaceInfo();
    ASSERT_NE(before, nullptr);
    if (before->count("lo") == 0) VUSK_MISSING_PEER() << "no loopback interface";
    // Half a megabyte over a TCP connection on 127.0.0.1.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
    // into the address that connect uses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel completes a connection into this queue by itself, so one thread can call connect
    // first and accept afterwards.
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    int server = accept(listener, nullptr, nullptr);
    // Someone must drain the socket while the test sends, or send would block once the socket
    // buffers are full.
    std::thread reader([server] {
        char buf[65536];
        while (recv(server, buf, sizeof(buf), 0) > 0) {
        }
    });
    // A failed ASSERT_GT below leaves the test while the reader may still wait in recv; closing
    // the client end is what lets that recv return.
    quarlo_test::JoinAtEnd readerJoin(reader, [&] { close(client); });
    std::vector<char> const block(524288, 'n');
    size_t sent = 0;
    // send may take only part of the block, so the loop goes on from the bytes already accepted.
    while (sent < block.size()) {
        ssize_t const n = send(client, block.data() + sent, block.size() - sent, 0);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    // Closing comes before the join: the reader leaves its loop only when recv reports the end of
    // the stream.
    close(client);
    reader.join();
    close(server);
    close(listener);
    auto after = provider.GetNetworkInterfaceInfo();
    ASSERT_NE(after, nullptr);
    // Loopback traffic is both sent and received on the same interface, so both counters grow by
    // the payload. Packet headers and other local traffic come on top, hence a lower bound.
    EXPECT_GE(after->at("lo")->GetInBytes() - before->at("lo")->GetInBytes(), 524288u);
    EXPECT_GE(after->at("lo")->GetOutBytes() - before->at("lo")->GetOutBytes(), 524288u);
}

TEST(NetworkInterfaceInfoTest, HistoryKeepsTheNewestSamples) {
    NetworkInterfaceInfoHistorySimple history(6);
    // Sample i carries time i seconds in microseconds. Of the times 0 to 8 s a history of six
    // keeps 3 to 8 s, so the front is 3000000.
    for (int i = 0; i < 9; ++i) history.AddSampleAt(nicinfo_map({{"lo", {uint64_t(i), 0}}}), i * 1000000);
    std::vector<std::shared_ptr<INetworkInterfaceInfoHistory::Sample>> samples;
    history.GetSamples(samples);
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples.front()->time, 3000000);
    // Shrinking drops the oldest samples at once, leaving 7 and 8 s. The vector is passed in again
    // still full, so its size of two also shows that GetSamples replaces the contents.
    history.SetSize(2);
    history.GetSamples(samples);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples.front()->time, 7000000);
    EXPECT_EQ(samples.back()->time, 8000000);
}

TEST(NetworkInterfaceInfoTest, RatesBetweenEarliestAndLatestSample) {
    auto history = std::make_shared<NetworkInterfaceInfoHistorySimple>(6);
    NetworkInterfaceStatsProvider stats(std::make_shared<NetworkInterfaceInfoProviderStub>(), history);
    NetworkInterfaceStatsJsonConverter const converter;
    EXPECT_EQ(converter.Convert(stats.GetStats()), Json::Value(Json::objectValue));
    // Each interface is rated between the first and last sample that contain it. eth0 spans 10 s:
    // (21000 - 1000) / 10 = 2000 in and (2050 - 50) / 10 = 200 out. "gone" is missing from the
    // last sample and spans 2 s: 500 / 2 = 250 and 100 / 2 = 50. "once" has a single sample and
    // "reset" falls from 900 to 100, so both give 0 instead of a wrapped unsigned difference.
    history->AddSampleAt(nicinfo_map({{"eth0", {1000, 50}}, {"gone", {0, 0}}, {"reset", {900, 900}}}), 10000000);
    history->AddSampleAt(nicinfo_map({{"eth0", {3000, 50}}, {"gone", {500, 100}}, {"reset", {100, 100}}}), 12000000);
    history->AddSampleAt(nicinfo_map({{"eth0", {21000, 2050}}, {"once", {7, 7}}}), 20000000);
    Json::Value const json = converter.Convert(stats.GetStats());
    struct Case {
        char const* name;
        uint64_t in, out;
    } const cases[] = {{"eth0", 2000, 200}, {"gone", 250, 50}, {"once", 0, 0}, {"reset", 0, 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(json[c.name]["in_bytes_per_second"].asUInt64(), c.in) << c.name;
        EXPECT_EQ(json[c.name]["out_bytes_per_second"].asUInt64(), c.out) << c.name;
    }
    // Equal times give a rate of 0 rather than a division by zero.
    EXPECT_EQ(stats.CalculateBytesPerSecond(100, 0, 5, 5), 0u);
    // The largest counter over 2 s must give exactly half of it; multiplying by 1000000 in 64 bits
    // before dividing would overflow.
    EXPECT_EQ(stats.CalculateBytesPerSecond(~0ull, 0, 2000000, 0), ~0ull / 2);
}

TEST(NetworkInterfaceInfoTest, GpuInformationAsJson) {
    NvidiaInfoJsonConverter const converter;
    EXPECT_EQ(converter.Convert(NvidiaInfoProviderStub().GetInfo()), Json::Value(Json::objectValue));
    auto cards = std::make_shared<std::vector<std::shared_ptr<INvidiaCardInfo>>>();
    // A system without cards still reports its driver and an empty device array, while the stub's
    // information converts to an empty object.
    Json::Value none = converter.Convert(std::make_shared<NvidiaSystemInfoSimple>("550.1", cards));
    EXPECT_EQ(none["driver_version"], "550.1");
    EXPECT_EQ(none["devices"], Json::Value(Json::arrayValue));
    cards->push_back(std::make_shared<NvidiaCardInfoSimple>("A10"));
    cards->push_back(std::make_shared<NvidiaCardInfoSimple>("T4"));
    Json::Value two = converter.Convert(std::make_shared<NvidiaSystemInfoSimple>("550.1", cards));
    ASSERT_EQ(two["devices"].size(), 2u);
    EXPECT_EQ(two["devices"][1]["model"], "T4");
}

// The rate the stats give for a real download (curl from a local HTTP
// server) agrees with the loopback counter's own growth over the same time.
TEST(NetworkInterfaceInfoTest, RateOfACurlDownloadAgreesWithTheCounters) {
    if (nicinfo_lo_in() == 0) VUSK_MISSING_PEER() << "no loopback interface";
    std::string const dir = ::testing::TempDir() + "/nicinfo_http_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/blob", std::ios::binary) << std::string(8 << 20, 'x');
    // Port 0 lets the kernel choose, and the script prints the result; without the flush the line
    // could stay in Python's buffer, since serve_forever does not return.
    std::string const serve = "import http.server, os\n"
                              "os.chdir('" + dir + "')\n"
                              "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                              "    def log_message(self, *a): pass\n"
                              "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)\n"
                              "print('PORT', s.server_address[1], flush=True)\n"
                              "s.serve_forever()\n";
    peertest::PeerProcess server("/usr/bin/python3", {"python3", "-c", serve});
    ASSERT_GT(server.port(), 0);

    auto history = std::make_shared<NetworkInterfaceInfoHistorySimple>(6);
    NetworkInterfaceStatsProvider stats(std::make_shared<NetworkInterfaceInfoProviderLinux>(), history);
    stats.PerformSampling();
    uint64_t const before = nicinfo_lo_in();
    std::string const get = "curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(server.port()) + "/blob";
    // With -f curl exits non-zero on an HTTP error, and system returns only after curl has ended,
    // so the whole body has crossed the loopback before the counters are read again.
    ASSERT_EQ(std::system(get.c_str()), 0);
    uint64_t const after = nicinfo_lo_in();
    stats.PerformSampling();

    std::vector<std::shared_ptr<INetworkInterfaceInfoHistory::Sample>> samples;
    history->GetSamples(samples);
    // Exactly two samples means the span computed next is the one the rate was divided by.
    ASSERT_EQ(samples.size(), 2u);
    double const seconds = static_cast<double>(samples.back()->time - samples.front()->time) / 1e6;
    ASSERT_GT(seconds, 0.0);
    auto const rates = stats.GetStats();
    ASSERT_EQ(rates->count("lo"), 1u);
    // Multiplying the rate by its own time span turns it back into bytes, comparable with the
    // counter's growth.
    double const counted = static_cast<double>(rates->at("lo")->in_bytes_per_second) * seconds;
    double const grew = static_cast<double>(after - before);
    EXPECT_GE(grew, 8.0 * (1 << 20));
    // The sampler's reads lie just outside this test's own: only the traffic
    // of those few microseconds (other tests share the loopback) and the
    // rate's whole-byte rounding may differ.
    EXPECT_NEAR(counted, grew, grew * 0.05 + 65536) << seconds << " s";
    std::filesystem::remove_all(dir);
}
