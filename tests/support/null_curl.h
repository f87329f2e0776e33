// An HTTP handle that sends nothing: every call does nothing and every
// request answers `status` at once. Tests and fuzz targets derive from it
// (clone, a different answer) instead of spelling out the whole interface.
#pragma once

#include <functional>
#include <string>

#include "net/vuskcurl.h"

namespace quarlo_test {

class NullCurl : public quarlo::CurlInterface {
public:
    explicit NullCurl(int status = -1) : status_(status) {}
    CurlInterface* clone() const override { return new NullCurl(status_); }
    void set_header_handler(void (*)(char*, void*)) override {}
    void set_header_handler_ctx(void*) override {}
    void set_low_threshold(long long) override {}
    void set_low_timeout(long long) override {}
    void set_connect_timeout(int) override {}
    void set_logip(bool) override {}
    std::string const& debug_in() const override { return empty_; }
    std::string const& debug_out() const override { return empty_; }
    std::string const& response() const override { return empty_; }
    int Get(char const*, int) override { return status_; }
    int Post(char const*, char const*, unsigned long, int) override { return status_; }
    int Put(char const*, char const*, unsigned long, char const*, int, int) override { return status_; }
    int Delete(char const*) override { return status_; }
    void FollowLocationRedirect(bool) override {}
    void IgnoreSslErrors(bool) override {}
    void TrackPerformance(bool) override {}
    void DumpTiming() const override {}
    void AddHeader(char const*, char const*) override {}
    void GetUploadProgress(double* total, double* sent) const override { *total = *sent = 0; }
    void set_abort_check(std::function<bool()>) override {}
    void set_upload_progress_handler(std::function<void(long long, long long)>) override {}
    void DownloadTo(unsigned char*, unsigned long) override {}
    void DownloadTo(char const*) override {}
    long DownloadSize() const override { return 0; }

private:
    int status_;
    std::string empty_;
};

}  // namespace quarlo_test
