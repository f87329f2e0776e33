/*
 * Carries a worker's failure to the thread that can raise it: failure_text turns the caught
 * exception into text, and KeptFailure holds the first one until raise takes it.
 */
#include "video/video_task_utils.h"

#include <stdexcept>

#include "core/exception.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace quarlo {

bool is_decoded_picture(GraphMessage const* m) {
    return m != nullptr && m->vi && m->frame && m->frame->mediaIndex == m->vi->mediaIndex && !m->IsEncoded();
}

AVRational chain_time_base(GraphMessage const* m) {
    if (m != nullptr && m->ai && m->ai->sampleRate > 0) return AVRational{1, static_cast<int>(m->ai->sampleRate)};
    return AVRational{1, 90000};
}

std::string failure_text(std::exception_ptr const& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (Error* e) {
        // The text is copied first, as it may go with the deleted Error.
        std::string const text = e->what();
        delete e;
        return text;
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "unexpected exception";
    }
}

void KeptFailure::keep(std::string const& text) {
    std::lock_guard<std::mutex> guard(lock_);
    // An empty text_ means that nothing is kept, so a failure without words is stored as "failed".
    if (text_.empty()) text_ = text.empty() ? "failed" : text;
}

void KeptFailure::raise(char const* owner) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Swapping empties text_, so each kept failure is raised once.
        text.swap(text_);
    }
    if (!text.empty()) throw new Error("%s: %s", owner, text.c_str());
}

}  // namespace quarlo
