// A job cancelled (or failed) while its broker is gone: both broker
// deliveries end their uploaders, status and update threads within seconds
// instead of retrying a dead broker for ever, and log the slices that no
// broker acknowledged. A normal end still waits for the acknowledgement (the
// delivery tests of each road prove that).
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "delivery/broker_road.h"
#include "delivery/deliverswitcher.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "net/silent_peer.h"
#include "net/storage_peers.h"
#include "support/component_harness.h"
#include "support/fake_broker.h"

namespace {

std::string const kCancelSliceKey = "cancelkey-0123456789";

// Threads of this process.
int cancel_thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Either road with waits short enough for a test, except the protocol's
// pause after a failed upload (2 s), which a cancel must cut short.
template <class D>
std::shared_ptr<BrokerDeliver> cancel_make(std::shared_ptr<QuarloAPI> const& c, long long start,
                                           std::string const& recent) {
    auto d = std::make_shared<D>(c, start, recent);
    d->timing.startRetryMs = 5;
    d->timing.statusCycleMs = 40;
    d->timing.waitForBrokerMs = 20;
    d->timing.uploaderPauseMs = 10;
    d->timing.uploadQueueWaitMs = 20;
    d->timing.startTimeoutMs = 2000;
    if constexpr (std::is_same_v<D, LegitWSBrokerDeliver>) d->timing.noBrokerMs = 20;
    return d;
}

quarlo::DeliverFactory cancel_factory(bool websocket) {
    if (websocket) return &cancel_make<LegitWSBrokerDeliver>;
    return &cancel_make<LegitBrokerDeliver>;
}

// A broker that never confirms a slice, so every slice is still
// unacknowledged when it dies.
bool cancel_withhold_done(brokertest::FakeBroker& b, bool websocket) {
    if (websocket) return b.configure_ws(cmstest::parse_json_text(R"({"report_done":false})"));
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 2000; ++i) replies.append(cmstest::parse_json_text(R"({"merge":{"slices":[]}})"));
    return b.script("status", replies);
}

double cancel_seconds_since(long long startUs) { return (MonotonicTime() - startUs) / 1e6; }

// One delivery of a job that has not ended, through a switcher.
struct CancelJob {
    DeliverSwitcher switcher;
    harnesstest::CleanupHarness harness;
    std::string vusk;
    CancelJob(deliverytest::BrokerRoad& road, bool websocket)
        : switcher(road.api, cancel_factory(websocket)), harness(&switcher) {
        switcher.SetStr("cms_job_type", "vod");
        switcher.Init();
        vusk = switcher.current()->vusk_info()["vuskID"].asString();
    }
    void feed(int from, int to) {
        for (int i = from; i < to; ++i) {
            harness.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 500)));
        }
    }
    void cancel() { harness.graph.add_error(new Error("Abort")); }  // what an abort records before halting
    // Cancels the job before its Cleanup, or while its Cleanup already waits
    // for the acknowledgement; the seconds from the cancel to Cleanup's return.
    double cancel_and_clean_up(bool whileWaiting) {
        long long start = 0;
        if (whileWaiting) {
            std::thread end([&] { harness.cleanup(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            start = MonotonicTime();
            cancel();
            end.join();
        } else {
            cancel();
            start = MonotonicTime();
            harness.cleanup();
        }
        return cancel_seconds_since(start);
    }
};

}  // namespace

// The broker dies mid-job; the job is cancelled before its end (the halting
// message then reaches the delivery) or while its end already waits for an
// acknowledgement that can no longer come. Either way Cleanup returns within
// seconds, no thread of the delivery survives, and the log names the lost
// slices.
TEST(BrokerDeliveryCancel, BrokerGoneThenCancelEndsEveryThreadAndLogsTheLostSlices) {
    struct Case {
        bool websocket;
        bool cancelWhileWaiting;
    } const cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.websocket ? "websocket" : "http") +
                     (c.cancelWhileWaiting ? ", cancelled while waiting" : ", cancelled first"));
        deliverytest::BrokerRoad road(kCancelSliceKey);
        ASSERT_TRUE(road.ready());
        ASSERT_TRUE(cancel_withhold_done(*road.broker, c.websocket));
        quarlo_test::LogCapture capture(1);
        int const threadsBefore = cancel_thread_count();
        {
            CancelJob job(road, c.websocket);
            job.feed(0, 3);
            ASSERT_TRUE(deliverytest::wait_until(
                [&] { return deliverytest::accepted(*road.broker, job.vusk).size() >= 3; }, 10000));
            road.broker->stop();
            job.feed(3, 6);
            // The uploaders now retry the dead broker (the service keeps
            // offering it).
            ASSERT_TRUE(deliverytest::wait_until(
                [&] {
                    return quarlo_test::LogCapture::logged("Failure uploading slice, will retry") ||
                           quarlo_test::LogCapture::logged("WARNING: no available broker!");
                },
                10000));
            EXPECT_LT(job.cancel_and_clean_up(c.cancelWhileWaiting), 3.0);
        }
        EXPECT_TRUE(deliverytest::wait_until([&] { return cancel_thread_count() <= threadsBefore; }, 10000))
            << cancel_thread_count() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Job ended before a broker acknowledged slices 0-5: they are lost"));
    }
}

// A job that ended normally: once its broker acknowledged every slice, the
// delivery's uploaders, idle in the upload queue, end as soon as it is
// deleted instead of at the end of their wait for a slice (a minute here;
// half a second normally, the tail of every file job).
TEST(BrokerDeliveryCancel, IdleUploadersEndAtOnceWhenTheDeliveryIsDeleted) {
    for (bool websocket : {false, true}) {
        SCOPED_TRACE(websocket ? "websocket" : "http");
        deliverytest::BrokerRoad road(kCancelSliceKey);
        ASSERT_TRUE(road.ready());
        quarlo::DeliverFactory const slow_queue = [websocket](std::shared_ptr<QuarloAPI> const& c, long long start,
                                                              std::string const& recent) {
            std::shared_ptr<BrokerDeliver> d = cancel_factory(websocket)(c, start, recent);
            if (websocket) {
                std::static_pointer_cast<LegitWSBrokerDeliver>(d)->timing.uploadQueueWaitMs = 60000;
            } else {
                std::static_pointer_cast<LegitBrokerDeliver>(d)->timing.uploadQueueWaitMs = 60000;
            }
            return d;
        };
        int const threadsBefore = cancel_thread_count();
        auto switcher = std::make_unique<DeliverSwitcher>(road.api, slow_queue);
        auto harness = std::make_unique<harnesstest::CleanupHarness>(switcher.get());
        switcher->SetStr("cms_job_type", "vod");
        switcher->Init();
        std::string const vusk = switcher->current()->vusk_info()["vuskID"].asString();
        for (int i = 0; i < 3; ++i) harness->deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 500)));
        ASSERT_TRUE(deliverytest::wait_until([&] { return deliverytest::accepted(*road.broker, vusk).size() >= 3; },
                                             10000));
        // The end waits for the acknowledgement, which the broker has sent.
        long long const start = MonotonicTime();
        harness->cleanup();
        harness.reset();
        switcher.reset();
        EXPECT_LT(cancel_seconds_since(start), 20.0) << "the uploaders waited out the upload queue's time-out";
        EXPECT_TRUE(deliverytest::wait_until([&] { return cancel_thread_count() <= threadsBefore; }, 10000))
            << cancel_thread_count() << " threads, " << threadsBefore << " before";
    }
}

// A graph that failed before its end is treated like a cancel; a failure
// recorded by the delivery itself too (the broker refusing for good).
TEST(BrokerDeliveryCancel, FailedGraphEndsTheDeliveryWithoutWaiting) {
    for (bool websocket : {false, true}) {
        SCOPED_TRACE(websocket ? "websocket" : "http");
        deliverytest::BrokerRoad road(kCancelSliceKey);
        ASSERT_TRUE(road.ready());
        ASSERT_TRUE(cancel_withhold_done(*road.broker, websocket));
        quarlo_test::LogCapture capture(1);
        CancelJob job(road, websocket);
        job.feed(0, 2);
        ASSERT_TRUE(deliverytest::wait_until(
            [&] { return deliverytest::accepted(*road.broker, job.vusk).size() >= 2; }, 10000));
        job.harness.graph.add_error(new Error("decoder failed"));
        long long const start = MonotonicTime();
        job.harness.cleanup();
        EXPECT_LT(cancel_seconds_since(start), 3.0);
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Job ended before a broker acknowledged slices 0-1: they are lost"));
    }
}

// More uploader-owning deliveries than cores, both roads, all cancelled at
// once after their broker died: every Cleanup returns within seconds and
// every thread ends.
TEST(BrokerDeliveryCancel, ManyDeliveriesCancelledAtOnce) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
    int const count = cores + 2;
    deliverytest::BrokerRoad road(kCancelSliceKey);
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(cancel_withhold_done(*road.broker, false));
    ASSERT_TRUE(cancel_withhold_done(*road.broker, true));
    quarlo_test::LogCapture capture(1);
    int const threadsBefore = cancel_thread_count();
    {
        std::vector<std::unique_ptr<CancelJob>> jobs;
        for (int i = 0; i < count; ++i) {
            jobs.push_back(std::make_unique<CancelJob>(road, i % 2 == 1));
            jobs.back()->feed(0, 1);
        }
        ASSERT_TRUE(deliverytest::wait_until(
            [&] {
                for (auto const& j : jobs) {
                    if (deliverytest::accepted(*road.broker, j->vusk).empty()) return false;
                }
                return true;
            },
            20000));
        EXPECT_GT(cancel_thread_count(), threadsBefore + count * 6) << "each delivery runs its threads";
        road.broker->stop();
        // Each job's graph goes on delivering slices. Once its uploaders
        // have found the broker gone they take no more, and the second slice
        // then waits for room in the upload queue until the cancel: as in a
        // graph, each job delivers on a thread of its own, and its Cleanup
        // comes after its last delivery returned.
        std::vector<std::thread> feeders;
        for (auto& j : jobs) feeders.emplace_back([&j] { j->feed(1, 3); });
        long long const start = MonotonicTime();
        std::vector<std::thread> ends;
        for (size_t i = 0; i < jobs.size(); ++i) {
            ends.emplace_back([&jobs, &feeders, i] {
                jobs[i]->cancel();
                feeders[i].join();
                jobs[i]->harness.cleanup();
            });
        }
        for (auto& t : ends) t.join();
        EXPECT_LT(cancel_seconds_since(start), 5.0) << count << " deliveries";
    }
    EXPECT_TRUE(deliverytest::wait_until([&] { return cancel_thread_count() <= threadsBefore; }, 3000))
        << cancel_thread_count() << " threads, " << threadsBefore << " before";
}

// A broker that takes the slice PUTs, or on the HTTP road the status calls
// (the uploaders then never get an upload URI), and never answers: a cancel
// ends those calls at once instead of at their time-outs (16 s, 120 s, 4 s),
// so Cleanup returns within a second and the slices still unacknowledged are
// named as lost.
TEST(BrokerDeliveryCancel, CancelEndsCallsToABrokerThatNeverAnswers) {
    struct Case {
        bool websocket;
        bool statusHangs;        // the HTTP road's status calls hang instead of its uploads
        bool cancelWhileWaiting; // the job's end already waits for the acknowledgement
    } const cases[] = {{false, false, false}, {false, false, true}, {false, true, false},
                       {false, true, true},   {true, false, false}, {true, false, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.websocket ? "websocket" : "http") + (c.statusHangs ? ", status hangs" : "") +
                     (c.cancelWhileWaiting ? ", cancelled while waiting" : ", cancelled first"));
        deliverytest::BrokerRoad road(kCancelSliceKey);
        ASSERT_TRUE(road.ready());
        nettest::SilentPeer silent;
        ASSERT_TRUE(silent.ready());
        char const* const hung = c.statusHangs ? "Broker::callCurl"
                                 : c.websocket ? "LegitWSBrokerDeliver::UploaderThread"
                                               : "LegitBrokerDeliver::UploaderThread";
        nettest::RedirectScope redirect({hung}, silent.base_url());
        quarlo_test::LogCapture capture(1);
        int const threadsBefore = cancel_thread_count();
        {
            CancelJob job(road, c.websocket);
            // Without an upload URI no uploader takes a slice: one waits in the upload queue.
            job.feed(0, c.statusHangs ? 1 : 3);
            int const calls = c.statusHangs ? 1 : 3;
            ASSERT_TRUE(deliverytest::wait_until([&] { return silent.accepted() >= calls; }, 10000))
                << silent.accepted() << " calls under way";
            // The hung calls' own time-outs are 4 s (status), 16 s and 120 s:
            // ending well below the shortest shows that the cancel ended them
            // (a second on a quiet machine; a loaded one took 1.7 s).
            EXPECT_LT(job.cancel_and_clean_up(c.cancelWhileWaiting), 3.0);
        }
        EXPECT_TRUE(deliverytest::wait_until([&] { return cancel_thread_count() <= threadsBefore; }, 10000))
            << cancel_thread_count() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(quarlo_test::LogCapture::logged(std::string("Job ended before a broker acknowledged slices ") +
                                                    (c.statusHangs ? "0" : "0-2") + ": they are lost"));
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Aborted: the caller's work has ended"));
    }
}

// A broker whose event channel accepts the connection and never answers the
// WebSocket handshake holds the status thread inside that connection
// attempt; a cancel ends the attempt too, before or while the job's end
// waits for the acknowledgement.
TEST(BrokerDeliveryCancel, CancelEndsAHungEventChannelHandshake) {
    for (bool whileWaiting : {false, true}) {
        SCOPED_TRACE(whileWaiting ? "cancelled while waiting" : "cancelled first");
        deliverytest::BrokerRoad road(kCancelSliceKey);
        ASSERT_TRUE(road.ready());
        nettest::SilentPeer silent;
        ASSERT_TRUE(silent.ready());
        Json::Value config = road.broker->service_config();
        config["brokers"][0]["port"] = silent.port();
        ASSERT_TRUE(road.cms.configure(config));
        quarlo_test::LogCapture capture(1);
        int const threadsBefore = cancel_thread_count();
        {
            CancelJob job(road, true);
            job.feed(0, 1);
            // The upgrade request is out: the status thread waits for the reply.
            ASSERT_TRUE(deliverytest::wait_until([&] { return silent.received() > 0; }, 10000));
            // The handshake's own limit is 60 s.
            EXPECT_LT(job.cancel_and_clean_up(whileWaiting), 3.0);
        }
        EXPECT_TRUE(deliverytest::wait_until([&] { return cancel_thread_count() <= threadsBefore; }, 10000))
            << cancel_thread_count() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(quarlo_test::LogCapture::logged("[WS-Connect]Error: aborted"));
    }
}

// A flush (the uploaders restart at a break) while the broker is gone waits
// for the uploader that holds a slice, or for room in the upload queue that
// no uploader empties; a cancel then ends the uploaders, so the flush
// returns instead of holding the graph's thread until some broker takes the
// slice.
TEST(BrokerDeliveryCancel, CancelEndsAFlushWaitingForADeadBroker) {
    for (bool websocket : {false, true}) {
        SCOPED_TRACE(websocket ? "websocket" : "http");
        deliverytest::BrokerRoad road(kCancelSliceKey);
        ASSERT_TRUE(road.ready());
        quarlo_test::LogCapture capture(1);
        CancelJob job(road, websocket);
        road.broker->stop();
        job.feed(0, 1);
        // The slice is held by an uploader that fails to send it, or still
        // queued behind uploaders without an upload address.
        quarlo_test::LogCapture::clear();
        ASSERT_TRUE(deliverytest::wait_until(
            [&] {
                return quarlo_test::LogCapture::logged("Failure uploading slice, will retry") ||
                       quarlo_test::LogCapture::logged("Waiting for broker") ||
                       quarlo_test::LogCapture::logged("WARNING: no available broker!");
            },
            10000));
        std::atomic<bool> flushed{false};
        std::thread flush([&] {
            job.switcher.Flush();
            flushed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long long const start = MonotonicTime();
        job.cancel();
        bool const ended = deliverytest::wait_until([&] { return flushed.load(); }, 10000);
        EXPECT_TRUE(ended) << "the flush still waits " << cancel_seconds_since(start) << " s after the cancel";
        // Set free either way: the end of the job ends every uploader.
        if (!ended) job.switcher.current()->Cleanup();
        flush.join();
        job.harness.cleanup();
    }
}

// A vusk started with a capture time retries its start until the service
// answers; a cancel ends those attempts too, so that the graph's thread,
// which starts the vusk, is not held for as long as the service refuses.
TEST(BrokerDeliveryCancel, CancelEndsTheUnlimitedVuskStartAttempts) {
    deliverytest::BrokerRoad road(kCancelSliceKey);
    ASSERT_TRUE(road.ready());
    quarlo_test::LogCapture capture(1);
    ASSERT_TRUE(road.cms.set_default("dralox/begin", cmstest::parse_json_text(R"({"status":500,"body":""})")));
    harnesstest::RecordingGraph graph;
    std::shared_ptr<BrokerDeliver> d = cancel_factory(false)(road.api, 1700000000123LL, "");
    d->graph = &graph;
    deliverytest::InitOnThread init(*d);
    ASSERT_TRUE(deliverytest::wait_until([&] { return road.cms.forms("dralox/begin").size() >= 3; }, 20000));
    graph.add_error(new Error("Abort"));
    bool const gaveUp = deliverytest::wait_until([&] { return init.ended.load(); }, 10000);
    EXPECT_TRUE(gaveUp) << "the vusk start still retries after the cancel";
    // Set free either way: an answer ends the attempts.
    if (!gaveUp) road.cms.set_default("dralox/begin", Json::Value());
    init.join();
    EXPECT_EQ(init.error, "Unable to start vusk, giving up");
    d->Cleanup();
    road.cms.set_default("dralox/begin", Json::Value());
}
