// The event side's engine calls through the library's C interface.
#pragma once

#include <functional>

#include "event_session.h"
#include "quarlo_engine.h"

namespace camdralox {

class QuarloEventEngine : public EventEngine {
public:
    // login: the login's handle, held for the length of a call (null: logged
    // out).
    explicit QuarloEventEngine(std::function<QuarloEngine::Lease()> login) : login_(std::move(login)) {}

    void eventStart(std::string const& draloxId, std::string const& eventId, Json::Value& reply) override;
    void eventEnd(std::string const& eventId, Json::Value& reply) override;
    Job newJob() override;
    void setJobType(Job job, int type) override;
    void setMaxRays(Job job, int rays) override;
    void setDescription(Job job, std::string const& text) override;
    void setContainer(Job job, int type, std::string const& id) override;
    void setDraloxID(Job job, std::string const& id) override;
    void addPermMetadata(Job job, std::string const& key, std::string const& value) override;
    int addAudioTrackInfo(Job job, int sampleRate, int channels, int layout) override;
    int setVideoInfo(Job job, int width, int height, int pixelFormat, int aspectNum, int aspectDen) override;
    int getJobState(Job job) override;
    int upload(Job job) override;
    int sendFrame(Job job, int track, uint8_t* data, int length, bool copy, int64_t pts) override;
    uint8_t* allocate(size_t size) override;
    void release(void* block) override;
    int startAd(Job job, int seconds) override;
    int stopAd(Job job) override;
    int64_t secondsUploaded(Job job) override;
    int64_t secondsWritten(Job job) override;
    int queueUtilization(Job job) override;
    int endOfData(Job job) override;
    int waitForUpload(Job job) override;
    int getError(Job job) override;
    std::string getErrorMessage(Job job) override;
    void closeJob(Job job) override;
    void cancelJob(Job job) override;
    std::string jobStatus(Job job) override;

private:
    std::function<QuarloEngine::Lease()> login_;
};

}  // namespace camdralox
