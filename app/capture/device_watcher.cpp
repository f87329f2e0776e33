/*
 * Reports arriving and leaving capture devices from two independent sources. A node thread waits
 * in poll() on an inotify descriptor and an eventfd; when built with PulseAudio, a threaded main
 * loop follows that server's sources and reconnects by timer. Both call changed_, possibly at the
 * same moment, so the callback must cope with two threads. The constructor starts what it can, and
 * a failure of one source leaves the other working. The destructor ends the PulseAudio loop, wakes
 * and joins the node thread, and closes the descriptors last.
 */
#include "device_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef CAMDRALOX_WITH_PULSE
#include <pulse/pulseaudio.h>
#endif

#include "app_log.h"

namespace camdralox {

namespace {

// IN_ATTRIB is included because a node's permissions can change after its creation, and it may
// become possible to open it only then.
constexpr uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr char kSoundFolder[] = "snd";

}  // namespace

bool DeviceWatcher::isVideoNode(std::string const& name) { return name.starts_with("video"); }

// pcmC1D0c passes; pcmC1D0p and controlC1 do not.
bool DeviceWatcher::isSoundCaptureNode(std::string const& name) {
    // pcmC<card>D<device>c: a capture device (p: playback).
    return name.starts_with("pcmC") && name.size() > 4 && name.back() == 'c';
}

#ifdef CAMDRALOX_WITH_PULSE

// A context of the watcher's own on a threaded main loop: sources coming and
// going, and the server itself going or coming back.
struct DeviceWatcher::Pulse {
    DeviceWatcher& owner;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Null when no timer is pending. scheduleRetry() relies on that to keep at most one.
    pa_time_event* retry = nullptr;
    bool ready = false;      // the context was ready (its sources were listed)
    bool everReady = false;  // a server answered since the watcher started
    bool retried = false;    // a connection failed before (no server at start)
    // Set under the loop lock, so that later callbacks neither set a timer nor connect again.
    bool stopping = false;

    explicit Pulse(DeviceWatcher& o) : owner(o) {}

    void start() {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) return;
        // The context is set up before the loop thread runs, so its callbacks start once
        // pa_threaded_mainloop_start() has succeeded. If that fails, loop goes back to null and
        // stop() has nothing to do.
        pa_threaded_mainloop_lock(loop);
        connect();
        pa_threaded_mainloop_unlock(loop);
        if (pa_threaded_mainloop_start(loop) < 0) {
            owner.log("PulseAudio sources are not watched: no main loop");
            pa_threaded_mainloop_lock(loop);
            drop();
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
    }
    void stop() {
        if (loop == nullptr) return;
        pa_threaded_mainloop_lock(loop);
        stopping = true;
        drop();
        if (retry != nullptr) {
            pa_threaded_mainloop_get_api(loop)->time_free(retry);
            retry = nullptr;
        }
        // The lock must be released before the loop is stopped: stopping joins the loop thread,
        // which may itself be waiting for the lock.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    // Loop lock held.
    void drop() {
        owner.pulseWatched_ = false;
        if (context == nullptr) return;
        // The callbacks are removed first because disconnecting changes the context's state, and
        // onState() would take that for a lost server and schedule a retry.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    // Also serves retries: drop() releases the failed context before a new one is made. A failure
    // may show here and in onState() as well; both lead to scheduleRetry(), which sets one timer.
    void connect() {
        drop();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "CameraDralox device watcher");
        if (context == nullptr) return scheduleRetry();
        pa_context_set_state_callback(context, &Pulse::onState, this);
        // Never starts a server: one that is not there is waited for.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) scheduleRetry();
    }
    void scheduleRetry() {
        if (stopping || retry != nullptr) return;
        timeval when{};
        pa_gettimeofday(&when);
        // Milliseconds to microseconds: 2000 becomes 2000000. The cast widens the value before the
        // multiplication.
        pa_timeval_add(&when, pa_usec_t(owner.options_.pulseRetryMs) * 1000);
        retry = pa_threaded_mainloop_get_api(loop)->time_new(pa_threaded_mainloop_get_api(loop), &when,
                                                             &Pulse::onRetry, this);
    }
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, timeval const*, void* self) {
        auto* p = static_cast<Pulse*>(self);
        api->time_free(event);
        // Cleared before connect(), which may need to schedule the next timer at once.
        p->retry = nullptr;
        if (!p->stopping) p->connect();
    }
    static void onState(pa_context* context, void* self) {
        auto* p = static_cast<Pulse*>(self);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(context, &Pulse::onEvent, p);
            pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, &Pulse::onSubscribed, p);
            if (op != nullptr) pa_operation_unref(op);
            p->ready = true;
            // A server that came (back) brings its sources.
            if (p->everReady || p->retried) p->owner.changed_();
            p->everReady = true;
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Its sources went with it; a new context is tried later (never
            // from inside this one's callback).
            p->owner.pulseWatched_ = false;
            // Tells a lost server from a failed attempt. While a server stays away, each retry
            // ends here with ready false, and neither the log line nor the callback is repeated.
            if (p->ready) {
                p->owner.log("PulseAudio server gone: its sources are no longer listed");
                p->owner.changed_();
            }
            p->ready = false;
            p->retried = true;
            p->scheduleRetry();
            break;
        default:
            break;
        }
    }
    static void onSubscribed(pa_context*, int success, void* self) {
        // Set from the server's answer, not when the request is sent, so watchingPulse() turns
        // true once events can really arrive.
        static_cast<Pulse*>(self)->owner.pulseWatched_ = success != 0;
    }
    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
        auto* p = static_cast<Pulse*>(self);
        // One number carries both what the event is about and what happened. Changes to an
        // existing source, such as its volume, are passed over because they leave the list the
        // same.
        auto const facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto const kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
            (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
            p->owner.changed_();
        }
    }
};

bool DeviceWatcher::canWatchPulse() { return true; }

#else

// Stands in when PulseAudio is not built in, so that the constructor and destructor need no
// conditional code.
struct DeviceWatcher::Pulse {
    explicit Pulse(DeviceWatcher&) {}
    void start() {}
    void stop() {}
};

bool DeviceWatcher::canWatchPulse() { return false; }

#endif

DeviceWatcher::DeviceWatcher(Options options, std::function<void()> changed)
    : options_(std::move(options)), changed_(std::move(changed)) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ >= 0 && wake_ >= 0) {
        devWatch_ = inotify_add_watch(inotify_, options_.deviceDir.c_str(), kNodeEvents);
    }
    if (devWatch_ < 0) {
        log("Capture devices in " + options_.deviceDir + " are not watched: " + std::strerror(errno));
        // Closing the descriptor here makes watchingNodes() false. wake_ stays open until the
        // destructor, and no node thread is started.
        if (inotify_ >= 0) ::close(inotify_);
        inotify_ = -1;
    } else {
        // Called before the thread starts; from then on sndWatch_ belongs to the node thread and
        // needs no lock.
        addSoundWatch();
        nodes_ = std::thread([this] { watchNodes(); });
    }
    if (options_.pulse) {
        pulse_ = std::make_unique<Pulse>(*this);
        pulse_->start();
    }
}

// Must not run inside changed(), since the thread making that call would then wait for itself. The
// descriptors are closed after the join because the thread polls them until it ends.
DeviceWatcher::~DeviceWatcher() {
    if (pulse_) pulse_->stop();
    if (nodes_.joinable()) {
        uint64_t const one = 1;
        // An eventfd takes an 8-byte integer; a nonzero count makes it readable and ends the wait
        // in poll().
        [[maybe_unused]] ssize_t const n = ::write(wake_, &one, sizeof one);
        nodes_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

// Called by the constructing thread and by the PulseAudio loop thread, so options_.log must accept
// both.
void DeviceWatcher::log(std::string const& line) const {
    if (options_.log) {
        options_.log(line);
    } else {
        log_line(2, line);
    }
}

void DeviceWatcher::addSoundWatch() {
    // The sound folder appears with the first sound card.
    sndWatch_ = inotify_add_watch(inotify_, (options_.deviceDir + "/" + kSoundFolder).c_str(), kNodeEvents);
}

void DeviceWatcher::watchNodes() {
    // The alignment allows events to be read in place. An event takes at most 16 + 256 bytes, so
    // at least 15 fit in one read.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        ssize_t const n = ::read(inotify_, buffer, sizeof buffer);
        // The descriptor does not block, so a read without data returns an error, and the loop
        // goes back to poll().
        if (n <= 0) continue;
        bool changed = false;
        for (char const* p = buffer; p < buffer + n;) {
            auto const* event = reinterpret_cast<inotify_event const*>(p);
            // len counts the name with its padding of zero bytes: "video0" is padded to 16, and
            // the next event starts 32 bytes on. The string below ends at the first zero.
            p += sizeof(inotify_event) + event->len;
            std::string const name = event->len > 0 ? event->name : "";
            if (event->wd == devWatch_) {
                if (name == kSoundFolder && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                    addSoundWatch();
                    // Nodes created in the folder before its watch was added give no event, so its
                    // appearance alone counts as a change.
                    changed = true;
                }
                changed = changed || isVideoNode(name);
            } else if (event->wd == sndWatch_) {
                // The kernel sends IN_IGNORED when a watch ends, for instance because its folder
                // was deleted. The old number is then no longer valid.
                if ((event->mask & IN_IGNORED) != 0) sndWatch_ = -1;  // the folder went
                changed = changed || isSoundCaptureNode(name);
            }
        }
        // One call for the whole buffer, however many matching events it held.
        if (changed) changed_();
    }
}

}  // namespace camdralox
