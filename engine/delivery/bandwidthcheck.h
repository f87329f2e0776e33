// The upload bandwidth test: 2 MiB bodies to the first broker the service
// names, three one after another, then fifteen on five threads, with the
// rates printed to standard output.
#pragma once

#include <memory>

namespace quarlo {

class ServicesApiInterface;

struct BandwidthTestOptions {
    int attempts = 10;         // per upload
    int retryPauseMs = 1000;   // between attempts
    int attemptTimeoutMs = 120000;  // one PUT at most
    // An attempt that sends nothing for this long (a broker that stalls, or
    // that never answers once the body is out) is ended and counts as failed.
    int stallMs = 5000;
    // The whole test at most: uploads under way then end, and none starts.
    int totalMs = 120000;
};

// The test over a given service transport. 0 when the uploads ran (some may
// have failed), -1 when the login, the vusk start or the broker list failed,
// or when no upload succeeded. Averages count successful uploads only; the
// brokers' reply bodies are not read. Never raises.
int test_upload_bandwidth(std::shared_ptr<ServicesApiInterface> const& transport, char const* userName,
                          char const* apiKey, char const* specificBroker, BandwidthTestOptions const& options = {});

}  // namespace quarlo

extern "C" {
// The test against the service at the engine's site URL; the third argument
// is ignored. Same results as quarlo::test_upload_bandwidth.
int TestUploadBandwidthBroker(char const* userName, char const* apiKey, char const* unused, char const* specificBroker);
}
