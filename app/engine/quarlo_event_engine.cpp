#include "quarlo_event_engine.h"

#include <new>
#include <stdexcept>

#include "core/exception.h"
#include "vusk-dralox.h"

namespace camdralox {

namespace {

// Runs an engine call that may raise the engine's Error, and hands the
// failure on as a standard exception the event side catches.
template <class F>
auto event_engine_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (Error* e) {
        std::string what = e->what();
        delete e;
        throw std::runtime_error(what);
    }
}

}  // namespace

void QuarloEventEngine::eventStart(std::string const& draloxId, std::string const& eventId, Json::Value& reply) {
    QuarloEngine::Lease const login = login_();
    event_engine_call(
        [&] { return QZCallCameraDraloxEventStart(login.get(), draloxId.c_str(), eventId.c_str(), reply); });
}

void QuarloEventEngine::eventEnd(std::string const& eventId, Json::Value& reply) {
    QuarloEngine::Lease const login = login_();
    event_engine_call([&] { return QZCallCameraDraloxEventEnd(login.get(), eventId.c_str(), reply); });
}

EventEngine::Job QuarloEventEngine::newJob() {
    QuarloEngine::Lease const login = login_();
    return login ? QZNewJob(login.get()) : nullptr;
}

void QuarloEventEngine::setJobType(Job job, int type) { QZSetJobType(job, type); }
void QuarloEventEngine::setMaxRays(Job job, int rays) { QZSetMaxRays(job, rays); }
void QuarloEventEngine::setDescription(Job job, std::string const& text) { QZSetDescription(job, text.c_str()); }
void QuarloEventEngine::setContainer(Job job, int type, std::string const& id) { QZSetContainer(job, type, id.c_str()); }
void QuarloEventEngine::setDraloxID(Job job, std::string const& id) { QZSetDraloxID(job, id.c_str()); }
void QuarloEventEngine::addPermMetadata(Job job, std::string const& key, std::string const& value) {
    QZAddPermMetadata(job, key.c_str(), value.c_str());
}
int QuarloEventEngine::addAudioTrackInfo(Job job, int sampleRate, int channels, int layout) {
    return QZAddAudioTrackInfo(job, sampleRate, channels, layout);
}
int QuarloEventEngine::setVideoInfo(Job job, int width, int height, int pixelFormat, int aspectNum, int aspectDen) {
    return QZSetVideoInfo(job, width, height, pixelFormat, aspectNum, aspectDen);
}
int QuarloEventEngine::getJobState(Job job) { return QZGetJobState(job); }
int QuarloEventEngine::upload(Job job) { return QZUpload(job); }
int QuarloEventEngine::sendFrame(Job job, int track, uint8_t* data, int length, bool copy, int64_t pts) {
    return QZSendFrame(job, track, data, length, copy, pts);
}

uint8_t* QuarloEventEngine::allocate(size_t size) {
    try {
        return static_cast<uint8_t*>(QZMalloc(size));
    } catch (Error* e) {
        delete e;
        throw std::bad_alloc();
    }
}

void QuarloEventEngine::release(void* block) { QZFree(block); }
int QuarloEventEngine::startAd(Job job, int seconds) { return QZStartAd(job, seconds); }
int QuarloEventEngine::stopAd(Job job) { return QZStopAd(job); }
int64_t QuarloEventEngine::secondsUploaded(Job job) { return QZGetSecondsUploaded(job); }
int64_t QuarloEventEngine::secondsWritten(Job job) { return QZGetSecondsWritten(job); }
int QuarloEventEngine::queueUtilization(Job job) { return QZQueueUtilization(job); }
int QuarloEventEngine::endOfData(Job job) { return QZEndOfData(job); }
int QuarloEventEngine::waitForUpload(Job job) { return QZWaitForUpload(job); }
int QuarloEventEngine::getError(Job job) { return QZGetError(job); }
std::string QuarloEventEngine::getErrorMessage(Job job) {
    char const* text = QZGetErrorMessage(job);
    return text == nullptr ? std::string() : std::string(text);
}
void QuarloEventEngine::closeJob(Job job) { QZCloseJob(job); }
void QuarloEventEngine::cancelJob(Job job) { QZCancelJob(job); }
std::string QuarloEventEngine::jobStatus(Job job) {
    char* text = QZGetStatus(job);
    if (text == nullptr) return {};
    std::string status(text);
    QZFree(text);
    return status;
}

}  // namespace camdralox
