// The upload bandwidth test against one broker.
#include "delivery/bandwidthcheck.h"

#include <json/value.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/threadbase.h"
#include "delivery/broker.h"
#include "net/quarloapi.h"
#include "net/services_api.h"

namespace {

// Measures upload speed to one broker: it logs in, starts a vusk, fetches the broker list and
// sends a zero-filled body of this size again and again to the first usable entry. Three uploads
// run in turn on the calling thread, then five threads send three each, and BandwidthResults
// gathers the totals of both phases. One deadline, fixed before the login, bounds the uploads. An
// upload is reported as its duration in microseconds, with -1 for failure, and the printing and
// adding functions rely on that sign.
constexpr long long kBandwidthBodyBytes = 2097152;

// Totals of the successful uploads only: a failed one has no duration.
struct BandwidthResults {
    Lock lock;
    long long totalUs = 0;
    int uploads = 0;
    int succeeded = 0;
    // Kept apart from succeeded because the aggregate rate divides by the time of the parallel
    // phase alone, which the serial uploads are not part of.
    int parallelSucceeded = 0;
};

// The argument of one thread, allocated by bandwidth_run and freed by bandwidth_worker. results
// points into bandwidth_run's stack frame, so that function has to join the threads before it
// returns.
struct BandwidthWorker {
    BandwidthResults* results;
    int index;
    quarlo::AutoRefPtr<Broker> broker;
    std::string vuskId;
    quarlo::BandwidthTestOptions options;
    long long deadline;  // MonotonicTime of the test's end
};

void bandwidth_print_result(long long us) {
    if (us < 0) {
        printf("failed\n");
        return;
    }
    double const seconds = us / 1000000.0;
    // The constant is the body size in bits times 1000000, so 2000000 us give 8388608 bps, 8192.00
    // kbps and 8.00 mbps; it has to change together with kBandwidthBodyBytes. A duration of 0
    // prints a rate of 0 instead of dividing by zero.
    long long const bps = us != 0 ? 16777216000000LL / us : 0;
    double const kbps = bps / 1024.0;
    printf("%lld bytes in %.2fs\n", kBandwidthBodyBytes, seconds);
    printf("%.2fmbps (%.2fkbps, %lldbps)\n", kbps / 1024.0, kbps, bps);
}

// Averages the durations, not the rates: uploads of 1 s and 3 s count as 2 s each, which prints
// 8.00mbps. While workers run, the caller must hold the lock.
void bandwidth_print_average(BandwidthResults const& r) {
    if (r.succeeded == 0) {
        printf("no successful upload\n");
        return;
    }
    bandwidth_print_result(r.totalUs / r.succeeded);
}

// Returns the duration of the attempt that got status 200; earlier failed attempts and the pauses
// between them are not in it. -1 means that the attempts or the time ran out.
long long bandwidth_upload(Broker& broker, std::string const& vuskId, quarlo::BandwidthTestOptions const& options,
                           long long deadline) {
    printf("Uploading to %s %s\n", broker.id.c_str(), broker.zone.c_str());
    VuskCurl curl("bandwidthcheck.cpp:UploadTestBroker");
    std::vector<unsigned char> body(kBandwidthBodyBytes, 0);
    unsigned char digest[20];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha1(), nullptr);
    std::string path = "/dralox/bandwidth/" + vuskId + "/";
    for (unsigned char b : digest) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        path += hex;
    }
    std::string const url = "http://" + broker.path + path;
    printf("URL: %s\n", url.c_str());
    // Ends an attempt at the test's end, or once it has sent nothing for the
    // stall time (which also ends one whose answer never comes, or never ends).
    long long lastProgress = 0;
    curl->set_upload_progress_handler([&lastProgress](long long, long long) { lastProgress = MonotonicTime(); });
    curl->set_abort_check([&lastProgress, &options, deadline] {
        long long const now = MonotonicTime();
        // The clock counts microseconds, so a stallMs of 5000 becomes 5000000; the cast before the
        // product keeps it from overflowing an int.
        return now >= deadline || now - lastProgress > static_cast<long long>(options.stallMs) * 1000;
    });
    for (int attempt = 0; attempt < options.attempts && MonotonicTime() < deadline; ++attempt) {
        int status = 0;
        long long const start = Now();
        // Restarts the stall count, or the pause after a failed attempt would be charged to the
        // next one.
        lastProgress = MonotonicTime();
        try {
            broker.QzAuth(path.c_str(), curl);
            curl->DiscardResponse();
            status = curl->Put(url.c_str(), reinterpret_cast<char const*>(body.data()), body.size(), nullptr,
                               options.attemptTimeoutMs, -1);
        } catch (Error* e) {
            // Errors are thrown as pointers and have to be deleted. status is still 0, so the
            // attempt counts as failed.
            delete e;
        }
        if (status == 200) return Now() - start;
        printf("Upload %d error, will retry...\n", status < 0 ? 0 : status);
        long long const left = (deadline - MonotonicTime()) / 1000;
        // Pauses no longer than the test has left: with 300 ms to go, a retryPauseMs of 1000
        // becomes 300, and a passed deadline gives 0.
        Sleep(static_cast<int>(std::max<long long>(0, std::min<long long>(options.retryPauseMs, left))));
    }
    printf("giving up\n");
    return -1;
}

void bandwidth_add(BandwidthResults& r, long long us) {
    ++r.uploads;
    if (us < 0) return;
    r.totalUs += us;
    ++r.succeeded;
}

void* bandwidth_worker(void* arg) {
    std::unique_ptr<BandwidthWorker> w(static_cast<BandwidthWorker*>(arg));
    for (int n = 0; n < 3; ++n) {
        printf("\nparallel test %d.%d\n", w->index, n);
        long long us = -1;
        // An exception must not leave the thread function; it is booked as a failed upload
        // instead.
        try {
            us = bandwidth_upload(*w->broker.get(), w->vuskId, w->options, w->deadline);
        } catch (...) {
            us = -1;
        }
        // Held over the prints as well, so that a result and the average after it are not mixed
        // with those of another worker.
        ScopeLock g(w->results->lock);
        bandwidth_add(*w->results, us);
        if (us >= 0) ++w->results->parallelSucceeded;
        printf("parallel test result %d.%d\n", w->index, n);
        bandwidth_print_result(us);
        printf("average:\n");
        bandwidth_print_average(*w->results);
    }
    w->broker.reset();
    return nullptr;
}

int bandwidth_run(std::shared_ptr<quarlo::ServicesApiInterface> const& transport, char const* userName,
                  char const* apiKey, char const* specificBroker, quarlo::BandwidthTestOptions const& options) {
    printf("Starting bandwidth test\n");
    long long const deadline = MonotonicTime() + static_cast<long long>(options.totalMs) * 1000;
    auto api = QuarloAPI::create(transport);
    printf("Authenticating\n");
    if (!api->AuthenticateWithApiKey(userName != nullptr ? userName : "", apiKey != nullptr ? apiKey : "",
                                     "bandwidth check", nullptr)) {
        printf("Authentication Failed\n");
        return -1;
    }
    printf("Starting a fake vusk\n");
    QZAPICall* begin = api->DraloxBegin("Bandwidth Test");
    Json::Value add(Json::objectValue);
    add["use_brokers"] = 1;
    begin->AddParams(add);
    Json::Value vusk = begin->Call(8000);
    if (!vusk.isObject() || !vusk["error"].isNumeric() || vusk["error"].asInt() != 0) {
        printf("Fake vusk start failed: %s\n", vusk.toStyledString().c_str());
        return -1;
    }
    if (vusk.isMember("publicIP")) printf("Dralox IP Detected : %s\n", vusk["publicIP"].toStyledString().c_str());
    std::string const slicingKey = vusk["slicingKey"].isString() ? vusk["slicingKey"].asString() : "";
    std::string const vuskId = vusk["vuskID"].isString() ? vusk["vuskID"].asString() : "";
    Json::Value params(Json::objectValue);
    params["vusk_id"] = vuskId;
    if (specificBroker != nullptr) params["specificBroker"] = specificBroker;
    Json::Value const brokers = api->APICall("dralox/getbrokers", params, 4000);
    ThreadSafeDeque<quarlo::AutoRefPtr<Broker>> list;
    if (brokers.isObject() && brokers["error"].isNumeric() && brokers["error"].asInt() == 0 &&
        brokers["brokers"].isArray()) {
        for (auto const& b : brokers["brokers"]) {
            // A broker whose data does not fit is skipped without losing the rest: KeyBin raises,
            // for example, when the id and the slicing key differ in length.
            try {
                list.push_back(Broker::Create(b["id"].asString(), b["hostname"].asString(), b["broker_path"].asString(),
                                              b["port"].isNumeric() ? b["port"].asInt() : 80, b["zone"].asString(),
                                              slicingKey));
            } catch (Error* e) {
                elog("Broker left out: %s", e->what());
                delete e;
            }
        }
    } else {
        elog("Unable to get brokers");
    }
    if (list.size() == 0) {
        printf("No broker to test\n");
        api->DraloxEnd(vusk, true);
        return -1;
    }
    quarlo::AutoRefPtr<Broker> const broker = list.pop_front();
    printf("Using broker: %s\n", broker->id.c_str());

    BandwidthResults results;
    for (int n = 0; n < 3; ++n) {
        printf("\nserial test %d\n", n);
        long long const us = bandwidth_upload(*broker.get(), vuskId, options, deadline);
        bandwidth_add(results, us);
        printf("this test:\n");
        bandwidth_print_result(us);
        printf("average:\n");
        bandwidth_print_average(results);
    }
    long long const start = Now();
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 5; ++i) {
        auto* w = new BandwidthWorker{&results, i, broker, vuskId, options, deadline};
        threads.push_back(std::make_unique<Thread>(&bandwidth_worker, w));
        threads.back()->SetName(qz_strfmt("TestUploadBandwidthBroker threads[%i]", i).c_str());
        threads.back()->Start();
    }
    // Joining comes first: the workers use results and the vusk, so neither may end before them,
    // and the reads below take no lock.
    for (auto& t : threads) t->Join(0);
    threads.clear();
    long long const elapsed = std::max<long long>(Now() - start, 1);
    api->DraloxEnd(vusk, true);
    printf("\nFinal average:\n");
    bandwidth_print_average(results);
    // The bytes of the parallel uploads that arrived, over the parallel phase.
    printf("\nAggregate bandwidth for parallel uploads:\n");
    long long const bytes = results.parallelSucceeded * kBandwidthBodyBytes;
    // With fifteen successes in 10 s, 31457280 bytes give 25165824 bps, or 24.00 mbps. elapsed
    // also covers failed attempts and pauses, so retries lower this figure but not the averages.
    long long const bps = bytes * 8000000 / elapsed;
    double const kbps = bps / 1024.0;
    printf("%lld bytes in %.2fs\n", bytes, elapsed / 1000000.0);
    printf("%.2fmbps (%.2fkbps, %lldbps)\n", kbps / 1024.0, kbps, bps);
    fflush(stdout);
    return results.succeeded > 0 ? 0 : -1;
}

}  // namespace

namespace quarlo {

int test_upload_bandwidth(std::shared_ptr<ServicesApiInterface> const& transport, char const* userName,
                          char const* apiKey, char const* specificBroker, BandwidthTestOptions const& options) {
    try {
        return bandwidth_run(transport, userName, apiKey, specificBroker, options);
    } catch (Error* e) {
        elog("Bandwidth test failed: %s", e->what());
        delete e;
    } catch (std::exception const& x) {
        elog("Bandwidth test failed: %s", x.what());
    } catch (...) {
        elog("Bandwidth test failed");
    }
    fflush(stdout);
    return -1;
}

}  // namespace quarlo

// Runs with the default options. The outer catch also covers creating the ServicesApi, so no
// exception crosses the C interface.
extern "C" int TestUploadBandwidthBroker(char const* userName, char const* apiKey, char const*,
                                         char const* specificBroker) {
    try {
        return quarlo::test_upload_bandwidth(std::make_shared<quarlo::ServicesApi>(), userName, apiKey, specificBroker);
    } catch (...) {
        return -1;
    }
}
