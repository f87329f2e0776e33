/*
 * Joins the device side to the event side: the receiver relabels captured samples with their
 * format and time base and hands them to the event session, and the capture session starts an
 * event by wiring the two together. Sound is filtered by a device ID that the starting thread sets
 * and reader threads read, hence the mutex.
 */
#include "camera_capture_session.h"

namespace camdralox {

namespace {
constexpr TimeBase kCaptureMicroseconds{1, 1000000};
}

void EventSampleReceiver::onVideoSample(std::string const&, VideoSample const& sample) {
    EventVideoSample s;
    // Just the pointer is handed on, and the buffer lives only during this call, so the event side
    // must be done with it on return.
    s.data = sample.data;
    s.width = sample.width;
    s.height = sample.height;
    s.pts = sample.pts;
    s.timeBase = kCaptureMicroseconds;
    session_.onVideoSample(s);
}

void EventSampleReceiver::setAudioDevice(std::string const& uniqueID) {
    std::lock_guard<std::mutex> g(audioDeviceLock_);
    audioDevice_ = uniqueID;
}

void EventSampleReceiver::onAudioSample(std::string const& deviceID, AudioSample const& sample) {
    {
        std::lock_guard<std::mutex> g(audioDeviceLock_);
        if (!audioDevice_.empty() && deviceID != audioDevice_) return;
    }
    EventAudioSample s;
    s.data = reinterpret_cast<uint8_t const*>(sample.data);
    // Two bytes per 16-bit sample: 480 stereo frames are 1920 bytes. A negative count would
    // otherwise turn into a huge size.
    s.bytes = sample.frames > 0 ? size_t(sample.frames) * kCaptureChannels * 2 : 0;
    s.sampleRate = kCaptureSampleRate;
    s.channels = kCaptureChannels;
    s.pts = sample.pts;
    s.timeBase = kCaptureMicroseconds;
    session_.onAudioSample(s);
}

void EventSampleReceiver::onDeviceStopped(std::string const& deviceID, std::string const& name, bool video,
                                          bool audio, std::string const&) {
    // Losing a device whose sound was being filtered out is not reported as lost audio; the video
    // flag goes through unchanged.
    bool passedOn = audio;
    if (audio) {
        std::lock_guard<std::mutex> g(audioDeviceLock_);
        passedOn = audioDevice_.empty() || deviceID == audioDevice_;
    }
    session_.onCaptureDeviceStopped(name, video, passedOn);
}

CameraCaptureSession::CameraCaptureSession(DeviceCaptureSession& device, EventSession& event)
    : device_(device), event_(event), receiver_(std::make_shared<EventSampleReceiver>(event)) {}

void CameraCaptureSession::beginEvent(QZEvent const& event, std::string const& draloxId) {
    // A chosen device that does not capture would start an event without
    // it (another device's sound, or none): the operator chooses again.
    if (std::string const missing = device_.chosenDeviceNotCapturing(); !missing.empty()) {
        event_.refuseStart("The capture device \"" + missing +
                           "\" is not capturing, so the event was not started. Choose it again or another device.");
        return;
    }
    event_.setUseRays(device_.useRays() > 0 ? device_.useRays() : kDefaultUseRays);
    // The event side receives every sample from now on; without a job it
    // ignores them.
    CaptureDevice const* microphone = device_.selectedAudioDevice();
    // The filter is set before the receiver is installed, so no other device's sound slips in at
    // the start. Without a selected microphone the ID is empty and sound from any device passes.
    receiver_->setAudioDevice(microphone != nullptr ? microphone->uniqueID : std::string());
    device_.setSampleReceiver(receiver_);
    event_.beginEvent(event.eventID, event.eventDuration, event.eventTitle, draloxId);
}

}  // namespace camdralox
