/*
 * Keeps a model of the capture graph and hands the backend a complete snapshot of it whenever the
 * outermost configuration scope closes. Applying settings opens the chosen devices, which takes
 * the audio output out of the graph; a delayed call puts a new one in, and a repeating check then
 * waits until that output has a connection before the graph is written to the log. Devices are
 * looked up in the lists that refresh() fills, so it has to run before an id can be found. The
 * open inputs, the applied settings and the graph are shared by these steps, and destroySession()
 * clears them together.
 */
#include "device_capture_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app_log.h"

namespace camdralox {

namespace {

// These names identify the queued calls at the scheduler; soundCheck() cancels its own pending
// round by name.
constexpr char kAddAudioOutputCall[] = "addAudioOutputDangit";
constexpr char kSoundCheckCall[] = "soundCheck";
constexpr char kDoneChangingCall[] = "doneChangingDevices";
constexpr double kDeviceChangeDelay = 1.0;
constexpr double kSoundCheckInterval = 0.1;
constexpr double kSettleDelay = 1.0;
constexpr double kMonitorVolume = 0.5;

// A settings value read as an int: numbers as they are, anything else 0.
int settings_int(Json::Value const& v) {
    // An unsigned value too large for an int is capped: 3000000000 gives 2147483647.
    if (v.isInt() || v.isUInt()) return v.isInt() ? v.asInt() : static_cast<int>(std::min<unsigned>(v.asUInt(), 0x7fffffff));
    if (v.isDouble()) {
        double d = v.asDouble();
        // NaN would pass through std::clamp unchanged, and casting it to int is undefined, so it
        // has to be caught first. Infinities also give 0 rather than a range end.
        if (!std::isfinite(d)) return 0;
        // With both bounds inside the int range the cast cannot overflow. The fraction is cut
        // towards zero: 2.9 gives 2 and -2.9 gives -2, while 5e9 ends at 2147483647.
        return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
    }
    if (v.isBool()) return v.asBool() ? 1 : 0;
    return 0;
}

// The type is tested first because JsonCpp does not accept a key lookup in a text, number or
// array. A missing key and a wrong container both come back as null, so callers only need to test
// the type of the result.
Json::Value member(Json::Value const& dict, char const* key) {
    return dict.isObject() && dict.isMember(key) ? dict[key] : Json::Value();
}

}  // namespace

// A scope opened without a session counts nothing. The session must therefore exist before the
// scope opens; one made inside it would be counted down by the destructor without having been
// counted up.
DeviceCaptureSession::Configuration::Configuration(DeviceCaptureSession& s) : s_(s) {
    if (s_.session_) ++s_.session_->configurationDepth;
}

DeviceCaptureSession::Configuration::~Configuration() {
    if (!s_.session_) return;
    // Nested scopes merge into one. setAudioDevice() holds a scope while removeInput(), addInput()
    // and setPreset() open their own; the depth goes 1, 2, 1 for each of them, and the backend is
    // called once, at 0.
    if (--s_.session_->configurationDepth == 0) s_.commit();
}

// Each part of the environment may be absent, so its uses here and below are guarded by a test.
DeviceCaptureSession::DeviceCaptureSession(Environment env) : env_(std::move(env)) {
    if (env_.setEngineLogLevel) env_.setEngineLogLevel(1);
    if (env_.defaults) wipe_capture_preferences(*env_.defaults);
}

// The queued calls capture this, so they are cancelled before the members go. A default-built
// state then replaces the graph last applied.
DeviceCaptureSession::~DeviceCaptureSession() {
    if (env_.scheduler) env_.scheduler->cancelAll();
    if (session_ && env_.backend) env_.backend->apply(CaptureGraphState{});
}

void DeviceCaptureSession::log(std::string const& line) const {
    if (env_.systemLog) {
        env_.systemLog(line);
    } else {
        log_line(2, line);
    }
}

// Rebuilds the lists from nothing, so without a backend they end up empty. Device and name lists
// run parallel by index, which captureInfo() relies on: a name has to be pushed for each device,
// in the same order. Open inputs are not touched.
void DeviceCaptureSession::refresh() {
    videoDevices_.clear();
    audioDevices_.clear();
    videoDeviceSettings_.clear();
    audioDeviceNames_.clear();
    videoDeviceNames_.clear();
    if (!env_.backend) return;
    videoDevices_ = env_.backend->devices(MediaType::Video);
    // Muxed devices join the end of the video list, so they are chosen and opened through the
    // videoDevice setting.
    for (auto& d : env_.backend->devices(MediaType::Muxed)) videoDevices_.push_back(std::move(d));
    audioDevices_ = env_.backend->devices(MediaType::Audio);
    for (auto const& d : videoDevices_) {
        // Devices matched by name are shown by their modelID and get the list that the
        // videoSetting index points into. The others keep an empty list, which sends
        // configureCaptureFormats() to the presets.
        if (is_blackmagic_name(d.localizedName)) {
            videoDeviceNames_.push_back(d.modelID);
            auto& list = videoDeviceSettings_[d.uniqueID];
            for (auto& s : input_settings_of(d)) list.push_back(std::move(s));
        } else {
            videoDeviceNames_.push_back(d.localizedName);
            // The subscript alone creates an empty entry, so a listed device without settings
            // differs from an unknown id, for which videoDeviceSettings() returns null.
            videoDeviceSettings_[d.uniqueID];
        }
    }
    for (auto const& d : audioDevices_) audioDeviceNames_.push_back(d.localizedName);
}

// Refreshes first, so the labels match the lists now held. A label's position in "settings" is the
// index to send back as videoSetting.
Json::Value DeviceCaptureSession::captureInfo() {
    refresh();
    Json::Value info(Json::objectValue);
    Json::Value video(Json::arrayValue), audio(Json::arrayValue);
    for (size_t i = 0; i < videoDevices_.size(); ++i) {
        auto const& d = videoDevices_[i];
        Json::Value entry(Json::objectValue);
        entry["name"] = videoDeviceNames_[i];
        entry["id"] = d.uniqueID;
        entry["hasAudio"] = d.hasMediaType(MediaType::Muxed) || d.hasMediaType(MediaType::Audio);
        Json::Value labels(Json::arrayValue);
        if (auto const* settings = videoDeviceSettings(d.uniqueID)) {
            for (auto const& s : *settings) labels.append(s.label);
        }
        entry["settings"] = labels;
        video.append(entry);
    }
    for (size_t i = 0; i < audioDevices_.size(); ++i) {
        Json::Value entry(Json::objectValue);
        entry["name"] = audioDeviceNames_[i];
        entry["id"] = audioDevices_[i].uniqueID;
        audio.append(entry);
    }
    info["videoDevices"] = video;
    info["audioDevices"] = audio;
    return info;
}

// The pointer leads into the map and is valid only until the next refresh(), which clears it.
std::vector<InputSetting> const* DeviceCaptureSession::videoDeviceSettings(std::string const& uniqueID) const {
    auto it = videoDeviceSettings_.find(uniqueID);
    return it == videoDeviceSettings_.end() ? nullptr : &it->second;
}

// Graph bookkeeping. A change outside a configuration applies at once.

void DeviceCaptureSession::commit() {
    // Inside a scope nothing is sent; the outermost destructor calls this again once the depth is
    // back at 0.
    if (!session_ || session_->configurationDepth > 0 || !env_.backend) return;
    CaptureGraphState state;
    state.running = session_->running;
    state.preset = session_->preset;
    state.monitorVolume = session_->previewVolume;
    for (auto const& input : session_->inputs) {
        CaptureGraphState::Input in;
        in.input = input;
        // Only the input held in videoDeviceInput_ feeds the video output. setVideoDevice() must
        // therefore set that member before its scope closes, or the camera would be applied
        // without its picture.
        in.video = session_->videoOutput && input == videoDeviceInput_;
        if (session_->audioOutput) {
            // An input counts as an audio source only through a connection. A microphone whose
            // port format is not known yet is in the graph with audio false until soundCheck()
            // connects it.
            for (auto const& c : session_->audioOutput->connections) in.audio = in.audio || c.input == input;
        }
        state.inputs.push_back(std::move(in));
    }
    env_.backend->apply(state);
}

// Needs a session, which is not tested here. Both setters remove the audio output before they call
// this, so on their path the input is only listed and createAndAddAudioOutput() connects it later.
void DeviceCaptureSession::addInput(std::shared_ptr<DeviceInput> const& input) {
    Configuration c(*this);
    session_->inputs.push_back(input);
    // An output takes the ports of a new input whose format is known.
    if (session_->audioOutput) {
        auto ports = input->ports();
        for (size_t p = 0; p < ports.size(); ++p) {
            if (ports[p].mediaType == MediaType::Audio && ports[p].formatSubtype != 0) {
                session_->audioOutput->connections.push_back({input, p});
            }
        }
    }
}

// Takes the member itself by reference and leaves it null, also when there is no session.
// Connections hold their own shared pointer to the input, so they are searched as well; one left
// behind would keep the input alive and in use.
void DeviceCaptureSession::removeInput(std::shared_ptr<DeviceInput>& input) {
    if (!input) return;
    if (session_) {
        Configuration c(*this);
        auto& inputs = session_->inputs;
        inputs.erase(std::remove(inputs.begin(), inputs.end(), input), inputs.end());
        if (session_->audioOutput) {
            auto& conns = session_->audioOutput->connections;
            conns.erase(std::remove_if(conns.begin(), conns.end(), [&](Connection const& k) { return k.input == input; }),
                        conns.end());
        }
    }
    // Reset last, because the searches above compare against this same reference.
    input.reset();
}

void DeviceCaptureSession::removeAudioOutput() {
    if (!session_) return;
    Configuration c(*this);
    session_->audioOutput.reset();
}

void DeviceCaptureSession::setPreset(std::string const& preset) {
    // An unchanged preset opens no scope, so the backend is not given an identical graph again.
    if (!session_ || session_->preset == preset) return;
    Configuration c(*this);
    session_->preset = preset;
}

bool DeviceCaptureSession::hasAudioOutput() const { return session_ && session_->audioOutput; }

size_t DeviceCaptureSession::audioOutputConnections() const {
    return hasAudioOutput() ? session_->audioOutput->connections.size() : 0;
}

std::string DeviceCaptureSession::sessionPreset() const { return session_ ? session_->preset : std::string(); }

void DeviceCaptureSession::createSession() {
    if (session_) return;
    // Made before the scope opens, so that the scope counts. The audio output's own scope nests in
    // it, and the backend first sees a finished, running graph that has no inputs yet.
    session_ = std::make_unique<Session>();
    Configuration c(*this);
    session_->preset = kPresetHigh;
    session_->videoOutput = true;  // UYVY 4:2:2, late frames kept
    createAndAddAudioOutput();     // s16 interleaved, 48000 Hz, stereo
    session_->previewVolume = kMonitorVolume;
    session_->running = true;
}

// Replaces an output that is already there, connections included, and connects the audio ports
// whose format is known across the inputs. When there is no such port the connections stay empty,
// which is the state soundCheck() polls on.
void DeviceCaptureSession::createAndAddAudioOutput() {
    if (!session_) return;
    Configuration c(*this);
    session_->audioOutput = std::make_shared<AudioOutput>();
    ++audioOutputsCreated_;
    for (auto const& input : session_->inputs) {
        auto ports = input->ports();
        for (size_t p = 0; p < ports.size(); ++p) {
            if (ports[p].mediaType == MediaType::Audio && ports[p].formatSubtype != 0) {
                session_->audioOutput->connections.push_back({input, p});
            }
        }
    }
}

// Read from the open input and not from videoDevices_, so it still answers after a refresh() that
// no longer lists the device. Null while no camera is open.
CaptureDevice const* DeviceCaptureSession::selectedVideoDevice() const {
    return videoDeviceInput_ ? &videoDeviceInput_->device() : nullptr;
}

CaptureDevice const* DeviceCaptureSession::selectedAudioDevice() const {
    return audioDeviceInput_ ? &audioDeviceInput_->device() : nullptr;
}

void DeviceCaptureSession::scheduleAudioOutput() {
    if (!env_.scheduler) return;
    // Drops what an earlier change left queued, sound checks and the final dump included. Changing
    // the camera and then the microphone thus restarts the wait and adds one audio output, not
    // two.
    env_.scheduler->cancelAll();
    env_.scheduler->performAfterDelay(kAddAudioOutputCall, kDeviceChangeDelay, [this] { addAudioOutputDangit(); });
}

// Returns null when the backend refuses the device, and reports that with the backend's reason or,
// if it gave none, "refused". Without a backend the null comes back unreported.
std::shared_ptr<DeviceInput> DeviceCaptureSession::open(CaptureDevice const& device) {
    if (!env_.backend) return nullptr;
    std::string why;
    auto input = env_.backend->makeInput(device, why);
    if (!input && env_.deviceFailed) env_.deviceFailed(device.localizedName, why.empty() ? "refused" : why);
    return input;
}

// Looks at the camera before the microphone and names the first one that fails, so a failing
// microphone shows up only once the camera captures. A kind of device missing from the settings
// was not chosen and is passed over.
std::string DeviceCaptureSession::chosenDeviceNotCapturing() const {
    struct Choice {
        char const* key;
        std::shared_ptr<DeviceInput> const& input;
        std::vector<CaptureDevice> const& listed;
    } const choices[] = {{"videoDevice", videoDeviceInput_, videoDevices_}, {"audioDevice", audioDeviceInput_, audioDevices_}};
    for (auto const& c : choices) {
        Json::Value const id = member(captureSettings_, c.key);
        if (!id.isString()) continue;
        if (c.input && c.input->device().uniqueID == id.asString() && !c.input->hasStopped()) continue;
        for (auto const& d : c.listed) {
            if (d.uniqueID == id.asString()) return d.localizedName;
        }
        // The chosen device is not in the last refreshed list, so its id stands in for the name.
        return id.asString();
    }
    return {};
}

// Swaps the camera within one configuration. The old input is removed before the new one is looked
// up, so an unknown id or a refused open leaves no camera; the stored preference changes only on
// success.
void DeviceCaptureSession::setVideoDevice(std::string const& uniqueID) {
    createSession();
    {
        Configuration c(*this);
        removeAudioOutput();
        removeInput(videoDeviceInput_);
        auto it = std::find_if(videoDevices_.begin(), videoDevices_.end(),
                               [&](CaptureDevice const& d) { return d.uniqueID == uniqueID; });
        if (it == videoDevices_.end()) {
            log("Video device " + uniqueID + " is not attached");
        } else if (auto input = open(*it)) {
            videoDeviceInput_ = input;
            addInput(input);
            if (env_.defaults) env_.defaults->set(kPrefsVideoDevice, uniqueID);
        }
    }
    // Runs on failure too, because the audio output was removed above in either case.
    scheduleAudioOutput();
}

// Works like setVideoDevice(), except that an id not in the list also erases the stored
// microphone. A listed device that refuses to open leaves the preference alone.
void DeviceCaptureSession::setAudioDevice(std::string const& uniqueID) {
    createSession();
    bool added = false;
    {
        Configuration c(*this);
        removeInput(audioDeviceInput_);
        removeAudioOutput();
        auto it = std::find_if(audioDevices_.begin(), audioDevices_.end(),
                               [&](CaptureDevice const& d) { return d.uniqueID == uniqueID; });
        if (it == audioDevices_.end()) {
            log("Audio device " + uniqueID + " is not attached");
            if (env_.defaults) env_.defaults->remove(kPrefsAudioDevice);
        } else if (auto input = open(*it)) {
            // Settled before the input joins the graph. configureCaptureFormats() below may
            // replace it with a preset the open camera supports.
            if (!it->supportsPreset(session_->preset)) setPreset(kPresetMedium);
            audioDeviceInput_ = input;
            addInput(input);
            added = true;
        }
    }
    // Placed after the scope, so the backend already has the new input when the formats are set.
    if (added) {
        soundCheck();
        configureCaptureFormats();
        if (env_.defaults) env_.defaults->set(kPrefsAudioDevice, uniqueID);
    }
    // The cancelAll() inside also drops the final dump that soundCheck() may have queued just
    // above, so the dump waits for the new audio output.
    scheduleAudioOutput();
}

// The delayed half of a device change. It builds the output from the inputs present at this
// moment, and its scope closes before the check, so soundCheck() starts from a graph that was
// already applied.
void DeviceCaptureSession::addAudioOutputDangit() {
    if (!session_) return;
    {
        Configuration c(*this);
        createAndAddAudioOutput();
    }
    soundCheck();
    configureCaptureFormats();
}

// Polls until the audio output has a connection. While it has none, the check connects a port if
// it can and queues itself again either way; the next round then finds the connection and queues
// doneChangingDevices(). With no audio port of known format it goes on polling until a call is
// cancelled or the session ends. A missing output counts as settled.
void DeviceCaptureSession::soundCheck() {
    if (env_.scheduler) env_.scheduler->cancel(kSoundCheckCall);
    if (!session_) return;
    auto& out = session_->audioOutput;
    if (out && out->connections.empty()) {
        bool known = false;
        std::shared_ptr<DeviceInput> portInput;
        size_t portIndex = 0;
        for (auto const& input : session_->inputs) {
            // Read anew in each round, since a port's format can become known after its input was
            // opened.
            auto ports = input->ports();
            bool first = true;
            for (size_t p = 0; p < ports.size(); ++p) {
                if (ports[p].mediaType != MediaType::Audio) continue;
                if (ports[p].formatSubtype != 0) known = true;
                // The first audio port of each input overwrites the choice, so the last input that
                // has one wins. With a camera (ports video, audio) added before a microphone (port
                // audio), portInput is the microphone and portIndex is 0, not the camera and 1.
                if (first) {
                    portInput = input;
                    portIndex = p;
                    first = false;
                }
            }
        }
        if (known && portInput) {
            Configuration c(*this);
            out->connections.push_back({portInput, portIndex});
        }
        if (env_.scheduler) {
            env_.scheduler->performAfterDelay(kSoundCheckCall, kSoundCheckInterval, [this] { soundCheck(); });
        }
        return;
    }
    if (env_.scheduler) {
        env_.scheduler->performAfterDelay(kDoneChangingCall, kSettleDelay, [this] { doneChangingDevices(); });
    }
}

void DeviceCaptureSession::doneChangingDevices() { dumpSession(); }

// A camera with input settings gets the format and rate at the videoSetting index, and any other
// camera gets a session preset; one call never does both. The index is read from captureSettings_,
// so new settings must be stored there before the call that is to apply them.
void DeviceCaptureSession::configureCaptureFormats() {
    if (!videoDeviceInput_) return;
    auto const& device = videoDeviceInput_->device();
    auto const* settings = videoDeviceSettings(device.uniqueID);
    if (settings && !settings->empty()) {
        // A missing videoSetting reads as 0 and selects the first entry.
        int index = settings_int(member(captureSettings_, "videoSetting"));
        // An index past the end (the formats changed since the screen's
        // last list) applies nothing.
        if (index < 0 || static_cast<size_t>(index) >= settings->size()) return;
        auto const& entry = (*settings)[static_cast<size_t>(index)];
        if (videoDeviceInput_->lockForConfiguration()) {
            videoDeviceInput_->setActiveFormat(entry.format);
            videoDeviceInput_->unlockForConfiguration();
        }
        if (videoDeviceInput_->lockForConfiguration()) {
            // The shortest frame duration is the inverse of the highest rate: 50 pictures per
            // second give 0.02. A rate of 0 sets nothing, which avoids a division by zero.
            if (entry.range.maxFrameRate > 0) videoDeviceInput_->setActiveVideoMinFrameDuration(1.0 / entry.range.maxFrameRate);
            videoDeviceInput_->unlockForConfiguration();
        }
        return;
    }
    // The order of kCapturePresets decides, as the first supported one wins. If none is supported
    // the preset stays as it was.
    for (char const* preset : kCapturePresets) {
        if (device.supportsPreset(preset)) {
            setPreset(preset);
            return;
        }
    }
}

// Compares the new settings with those applied and acts on the differences. Leaving out a device
// key keeps that device open, but captureSettings_ is replaced as a whole, so naming the same
// device in a later call opens it again.
void DeviceCaptureSession::updateCaptureSettings(Json::Value const* given) {
    Json::Value settings;
    if (!given || given->isNull()) {
        if (!captureSettings_.empty()) return;
        settings = savedCapturedSettings();
    } else if (!given->isObject()) {
        log("Capture settings ignored: not a dictionary");
        return;
    } else {
        settings = *given;
    }
    bool changed = false;

    // The same device counts as a new choice when it is not capturing (it
    // stopped delivering since it was opened, or was refused at its open):
    // choosing it again opens it anew once it is back.
    auto const sameLive = [](Json::Value const& current, Json::Value const& wanted,
                             std::shared_ptr<DeviceInput> const& input) {
        return current.isString() && current.asString() == wanted.asString() && input && !input->hasStopped();
    };
    Json::Value video = member(settings, "videoDevice");
    if (video.isString()) {
        if (!sameLive(member(captureSettings_, "videoDevice"), video, videoDeviceInput_)) {
            setVideoDevice(video.asString());
            changed = true;
        }
    }

    int setting = settings_int(member(settings, "videoSetting"));
    // A missing index counts as 0 on both sides, so going from no index to 0 is not a change.
    if (setting != settings_int(member(captureSettings_, "videoSetting"))) {
        // The defaults cannot hold the null marker as a key: an index chosen
        // without a video device is not stored.
        if (video.isString() && env_.defaults) {
            // One object maps each camera's id to its own index. It is read, changed and written
            // back whole, so the indexes of other cameras survive.
            Json::Value stored = env_.defaults->value(kPrefsVideoSetting).value_or(Json::Value(Json::objectValue));
            if (!stored.isObject()) stored = Json::Value(Json::objectValue);
            stored[video.asString()] = setting;
            env_.defaults->set(kPrefsVideoSetting, stored);
        }
        changed = true;
    }

    Json::Value audio = member(settings, "audioDevice");
    if (audio.isString()) {
        if (!sameLive(member(captureSettings_, "audioDevice"), audio, audioDeviceInput_)) {
            setAudioDevice(audio.asString());
            changed = true;
        }
    }

    int quality = settings_int(member(settings, "videoQuality"));
    // useRays_ starts at -1, so the first quality applied is stored even when it is 0. The value
    // plays no part in the capture formats and therefore leaves changed alone.
    if (quality != useRays_) {
        useRays_ = quality;
        if (env_.defaults) env_.defaults->set(kPrefsQualityLevel, quality);
    }

    // Must come before configureCaptureFormats(), which reads the index from here. The call made
    // inside setAudioDevice() above still saw the previous settings.
    captureSettings_ = settings;
    if (changed) configureCaptureFormats();
    if (env_.defaults) env_.defaults->synchronize();
}

// Builds the dictionary that updateCaptureSettings() takes. The index is looked up under the
// stored camera's id, so without a camera it is left out.
Json::Value DeviceCaptureSession::savedCapturedSettings() const {
    Json::Value out(Json::objectValue);
    auto& d = env_.defaults;
    if (!d) return out;
    auto video = d->value(kPrefsVideoDevice);
    if (video && video->isString()) {
        out["videoDevice"] = *video;
        auto stored = d->value(kPrefsVideoSetting);
        if (stored && stored->isObject() && stored->isMember(video->asString())) {
            out["videoSetting"] = (*stored)[video->asString()];
        }
    }
    int quality = 0;
    if (auto q = d->value(kPrefsQualityLevel)) quality = settings_int(*q);
    // 0 stands for a missing or unusable value and becomes 5; a stored 3 stays 3.
    out["videoQuality"] = quality == 0 ? 5 : quality;
    auto audio = d->value(kPrefsAudioDevice);
    if (audio && audio->isString()) out["audioDevice"] = *audio;
    return out;
}

// Describes the graph as this class holds it, with the ports read from the inputs at the time of
// the call. The heading is logged even when there is no session.
void DeviceCaptureSession::dumpSession() {
    log("== SESSION INPUTS ==");
    if (!session_) return;
    for (auto const& input : session_->inputs) {
        log("INPUT: " + input->description());
        for (auto const& port : input->ports()) {
            char line[64];
            std::snprintf(line, sizeof line, "  port: enabled? %d type: ", port.enabled ? 1 : 0);
            // The port's text is joined outside the fixed buffer, so its length cannot cut the
            // line short.
            log(line + std::string(media_type_name(port.mediaType)) + " " + port.description);
        }
    }
    if (session_->videoOutput) {
        log("OUTPUT: <video data output: 2vuy>");
        for (auto const& input : session_->inputs) {
            if (input != videoDeviceInput_) continue;
            auto ports = input->ports();
            for (auto const& port : ports) {
                if (port.mediaType == MediaType::Audio) continue;
                log(" conn: <connection: video data output>");
                log("  inp: (" + port.description + ")");
            }
        }
    }
    if (session_->audioOutput) {
        log("OUTPUT: <audio data output: lpcm 48000 Hz 16-bit 2 ch>");
        for (auto const& c : session_->audioOutput->connections) {
            auto ports = c.input->ports();
            log(" conn: <connection: audio data output>");
            // The ports are read again here, so the stored index may lie past the end if the
            // device now has fewer; the description is then empty.
            log("  inp: (" + (c.port < ports.size() ? ports[c.port].description : std::string()) + ")");
        }
    }
    if (session_->previewVolume > 0) {
        char line[64];
        std::snprintf(line, sizeof line, "OUTPUT: <audio preview output: volume %.2f>", session_->previewVolume);
        log(line);
    }
}

// Gives one value per channel, connection after connection. An empty result means that there is no
// output or no connection.
std::vector<double> DeviceCaptureSession::audioLevels() const {
    std::vector<double> out;
    if (!hasAudioOutput()) return out;
    for (auto const& c : session_->audioOutput->connections) {
        auto levels = c.input->averagePowerLevels();
        // An input without readings still fills kCaptureChannels places, at the power of complete
        // silence, so its channels do not vanish from the result.
        if (levels.empty()) levels.assign(kCaptureChannels, -std::numeric_limits<double>::infinity());
        for (double db : levels) out.push_back(level_from_power_db(db));
    }
    return out;
}

// Ends the graph and forgets the open inputs, while the device lists, useRays_ and the stored
// preferences stay.
void DeviceCaptureSession::destroySession() {
    // Pending steps of a device change belong to the graph that goes.
    if (env_.scheduler) env_.scheduler->cancelAll();
    if (session_) {
        session_->running = false;
        if (env_.backend) env_.backend->apply(CaptureGraphState{});
    }
    session_.reset();
    // Emptied so that a later call with null settings loads the stored ones again, and so that the
    // same device ids count as new choices and are reopened.
    captureSettings_ = Json::Value(Json::objectValue);
    videoDeviceInput_.reset();
    audioDeviceInput_.reset();
}

// The receiver is passed on and not kept here; without a backend it is dropped.
void DeviceCaptureSession::setSampleReceiver(std::shared_ptr<SampleReceiver> receiver) {
    if (env_.backend) env_.backend->setSampleReceiver(std::move(receiver));
}

}  // namespace camdralox
