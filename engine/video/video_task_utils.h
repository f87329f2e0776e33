// Small shared pieces of the video components that run work on their own
// threads: which messages carry a decoded picture, and the text of a failure
// caught in a worker so that the component thread can raise it.
#pragma once

#include <exception>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

class GraphMessage;

namespace quarlo {

// A message with a video description, a frame of that track and no codec.
bool is_decoded_picture(GraphMessage const* m);

// The time base handed to a message's filter chain: 1/sample rate of its
// audio description, else 1/90000 (the pictures do not depend on it).
AVRational chain_time_base(GraphMessage const* m);

// The text of the exception held by failure (an Error is deleted).
std::string failure_text(std::exception_ptr const& failure);

// The first failure of a component's workers, kept until the component
// thread raises it. Safe from any thread.
class KeptFailure {
public:
    // Keeps text unless a failure is kept already.
    void keep(std::string const& text);
    // Throws new Error("<owner>: <text>") for a kept failure and forgets it.
    void raise(char const* owner);

private:
    std::mutex lock_;
    std::string text_;
};

}  // namespace quarlo
