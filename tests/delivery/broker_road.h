// Shared by the broker delivery tests: slices with known bytes, the service
// mock and a fake broker that hands itself out, and what the broker accepted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/monoclock.h"
#include "delivery/brokerdeliver.h"
#include "delivery/delivery_tools.h"
#include "delivery/deliverswitcher.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/component_harness.h"
#include "support/fake_broker.h"
#include "support/test_support.h"

namespace deliverytest {

// Bytes that differ from slice to slice.
inline std::string road_bytes(int index, size_t size) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 7 + index * 31) & 0xff);
    return b;
}

// A four-second slice at 48 kHz carrying bytes.
inline GraphMessage* road_slice(int index, std::string const& bytes, bool endVusk = false,
                                Json::Value const& meta = Json::Value()) {
    auto* m = new GraphMessage();
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->sampleRate = 48000;
    m->ai = ai;
    auto tm = std::make_shared<APTimeMarker>();
    tm->start = index * 196608LL;
    tm->end = tm->start + 196608;
    m->tm = tm;
    m->sliceDuration = 196608;
    m->endVusk = endVusk ? 1 : 0;
    m->meta = meta;
    m->slice = std::make_shared<APMemoryWriter>();
    m->slice->AddData(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    return m;
}

// A delivery's waits shortened for tests (either delivery's Timing): the
// protocol's pauses in milliseconds instead of seconds.
template <class Timing>
Timing road_fast_timing() {
    Timing t;
    t.startRetryMs = 5;
    t.startRetryMaxMs = 20;
    t.statusCycleMs = 50;
    t.waitForBrokerMs = 20;
    t.uploaderPauseMs = 10;
    t.uploadQueueWaitMs = 20;
    t.uploadFailurePauseMs = 10;
    t.startTimeoutMs = 2000;
    return t;
}

// Polls done every 10 ms for up to ms milliseconds.
inline bool wait_until(std::function<bool()> const& done, int ms) {
    long long const end = MonotonicTime() + ms * 1000LL;
    while (!done()) {
        if (MonotonicTime() > end) return false;
        Sleep(10);
    }
    return true;
}

// Every slice number the broker accepted for the vusk.
inline std::multiset<int> accepted(brokertest::FakeBroker const& b, std::string const& vusk) {
    std::multiset<int> out;
    Json::Value const uploads = b.record_list("uploads");
    for (auto const& u : uploads) {
        if (u["vusk"].asString() == vusk && u["accepted"].asBool()) out.insert(u["slice"].asInt());
    }
    return out;
}

// openssl's SHA-1 of the bytes each upload record's slice n carried,
// road_bytes(n, size(n)), in record order.
inline std::vector<std::string> road_sha1s(Json::Value const& uploads, std::function<size_t(int)> const& size) {
    ScratchFolder dir;
    std::vector<std::string> files;
    for (auto const& u : uploads) {
        int const n = u["slice"].asInt();
        files.push_back(dir.file(std::to_string(files.size())));
        write_bytes(files.back(), road_bytes(n, size(n)));
    }
    return openssl_sha1s(files);
}

// The service mock handing out one fake broker (slices encrypted with
// encrypt, clear when empty), and a logged-in client of it.
struct BrokerRoad {
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    std::unique_ptr<brokertest::FakeBroker> broker;
    std::shared_ptr<QuarloAPI> api;
    explicit BrokerRoad(std::string const& encrypt) {
        brokertest::FakeBrokerOptions o;
        o.reuse = true;
        o.encrypt = encrypt;
        broker = std::make_unique<brokertest::FakeBroker>(o);
        if (!cms.ready() || !broker->ready()) return;
        cms.configure(broker->service_config());
        api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
        if (!api->AuthenticateWithApiKey("u", "k", "app")) api.reset();
    }
    bool ready() const { return api != nullptr; }
};

// One file-job slice refused three times, then taken: the uploads the
// broker saw, and the slices it accepted, through a switcher whose
// deliveries come from factory.
inline std::pair<size_t, std::multiset<int>> refused_three_times(BrokerRoad& road, quarlo::DeliverFactory const& factory) {
    if (!road.broker->script("upload", cmstest::parse_json_text(R"([{"http":500},{"http":500},{"http":500}])"))) return {};
    DeliverSwitcher s(road.api, factory);
    harnesstest::CleanupHarness h(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    h.deliver(road_slice(0, road_bytes(0, 100), true));
    h.cleanup();  // returns once the slice went up and the end was acknowledged
    return {road.broker->record_list("uploads").size(), accepted(*road.broker, vusk)};
}

// A load run: count slices of size bytes through a switcher whose
// deliveries come from factory into road's broker, bounded to 50 s of
// feeding; prints the throughput and the longest hold-back of the upload
// queue. False when not every slice arrived within a minute.
inline bool load_run(BrokerRoad& road, quarlo::DeliverFactory const& factory, char const* label, int count = 60,
                     size_t size = 2000000) {
    DeliverSwitcher s(road.api, factory);
    harnesstest::CleanupHarness h(&s);
    s.SetStr("cms_job_type", "live");
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    std::string const body = road_bytes(1, size);
    long long longestWait = 0;
    long long const start = MonotonicTime();
    for (int i = 0; i < count && MonotonicTime() - start < 50000000; ++i) {
        long long const t0 = MonotonicTime();
        h.deliver(road_slice(i, body, i == count - 1));
        longestWait = std::max(longestWait, MonotonicTime() - t0);
        h.forwarded();
    }
    bool const all = wait_until([&] { return accepted(*road.broker, vusk).size() >= static_cast<size_t>(count); }, 60000);
    double const seconds = (MonotonicTime() - start) / 1e6;
    h.cleanup();
    printf("%s: %d slices of %zu bytes in %.2f s: %.1f MB/s, %.2f slices/s, longest queue wait %.1f ms\n", label, count,
           size, seconds, count * size / 1e6 / seconds, count / seconds, longestWait / 1000.0);
    return all;
}

// The end of a job whose broker marked slice 1 done before it was made:
// slice 0 goes up, then the broker holds every upload and slice 1 ends the
// job, which the harness's cleanup then ends.
inline void end_with_slice_one_held(brokertest::FakeBroker& b, harnesstest::CleanupHarness& h,
                                    std::string const& vusk) {
    h.deliver(road_slice(0, road_bytes(0, 300)));
    ASSERT_TRUE(wait_until([&] { return accepted(b, vusk).count(0) == 1; }, 10000));
    // From now on the broker holds every upload without answering.
    ASSERT_TRUE(b.faults(cmstest::parse_json_text(R"({"stall_puts_ms":30000,"stall_puts":-1})")));
    h.deliver(road_slice(1, road_bytes(1, 300), true));
    h.cleanup();
}

// What such a job must show: the early mark was not counted, slice 1 never
// went up, and the job failed naming it as lost.
inline void expect_slice_one_lost(brokertest::FakeBroker const& b, harnesstest::ComponentHarness& h,
                                  std::string const& vusk) {
    EXPECT_TRUE(quarlo_test::LogCapture::logged("says slice 1 is done, but no such slice was made yet: not counted"));
    EXPECT_EQ(accepted(b, vusk).count(1), 0u);
    ASSERT_TRUE(h.graph.has_errors()) << "the job ended as if slice 1 had gone up";
    std::string const text = h.graph.get_errors().front()->what();
    EXPECT_NE(text.find("slices 1 "), std::string::npos) << text;
    EXPECT_TRUE(quarlo_test::LogCapture::logged("Job ended before a broker acknowledged slices 1: they are lost"));
}

// A delivery's Init (the vusk start) on a thread of its own, as the graph's
// thread runs it: whether it has returned, and the text of the Error it
// raised ("" when none; read it after join).
class InitOnThread {
public:
    explicit InitOnThread(BrokerDeliver& d)
        : thread_([this, &d] {
              try {
                  d.Init();
              } catch (Error* e) {
                  error = e->what();
                  delete e;
              }
              ended = true;
          }) {}
    ~InitOnThread() { join(); }
    InitOnThread(InitOnThread const&) = delete;
    InitOnThread& operator=(InitOnThread const&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<bool> ended{false};
    std::string error;

private:
    std::thread thread_;
};

}  // namespace deliverytest
