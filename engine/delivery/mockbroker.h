// Canned endpoints for running the delivery code without a network: one
// responder that answers both the service calls and one broker, including
// the broker's encrypted status exchange. Plugged in through inject_box.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "delivery/boxcurl.h"

namespace quarlo {

class MockBroker : public BoxInterface {
public:
    // The mock broker's id, host name and port, and the slicing key that its
    // "dralox/begin" reply hands out.
    static char const* broker_id();
    static char const* host_name();
    static int port();
    static char const* slicing_key();
    // The handle names the mock answers for.
    static std::vector<std::string> handles();

    // Never raises: an unmatched call gets status 500 and a log line.
    int respond(std::string& reply, std::string const& handle, CurlParams const& params, std::string const& method,
                std::string const& url, std::string const& body, std::string const& extra) override;

    // The last "ranges" text a status call reported for the vusk.
    std::string ranges(std::string const& vuskId) const;

private:
    int status_reply(std::string& reply, std::string const& url, std::string const& body, long long nowUs);
    mutable std::mutex mutex_;
    std::map<std::string, std::string> ranges_;
    uint64_t nextVusk_ = 0;
};

}  // namespace quarlo
