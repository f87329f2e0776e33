/*
 * Distributes messages over several output queues, where output 0 is outQ and output n is queues[n
 * - 1]. TeeComponent::Put gives each extra queue its own reference or copy and then hands the
 * original to outQ. RoutingComponent instead sends a data message to the one selected output, but
 * uses Put for control messages so that they reach all outputs. Routes maps names to output
 * numbers under its own lock; it stays in step with the queues because each added route comes with
 * exactly one new queue.
 */
#include "graph/tee.h"

#include "core/exception.h"
#include "media/aplofile.h"

// ================================================================ TeeComponent

TeeComponent::TeeComponent(int count, int queueSize, char const* name)
    : TeeComponentInterface(name), tee_(std::make_unique<Tee>(*this)) {
    // Starts at 1 because outQ is already the first output; a count of 1 creates no extra queue.
    for (int i = 1; i < count; ++i) AddQueue(queueSize);
}

TeeComponent::~TeeComponent() = default;

void TeeComponent::SetMode(Mode mode) { tee_->mode = mode; }

Queue* TeeComponent::AddQueue(int queueSize) {
    auto* q = new Queue(queueSize);
    tee_->queues.push_back(q);
    return q;
}

int TeeComponent::NumQueues() const { return static_cast<int>(tee_->queues.size()) + 1; }

Queue* TeeComponent::QueueNum(int n) const {
    if (n == 0) return outQ;
    QZ_ASSERT(n > 0 && n < NumQueues());
    // The assertion only reports, so a bad number still has to be turned into null here.
    if (n < 0 || n >= NumQueues()) return nullptr;
    return tee_->queues[static_cast<size_t>(n - 1)];
}

void TeeComponent::Tee::push_without_incref(size_t i, GraphMessage* m) {
    if (i < queues.size()) {
        owner.Push(queues[i], m);
        return;
    }
    QZ_ASSERT(false);
    if (m != nullptr) m->Decref();
}

namespace quarlo {

GraphMessage* minimal_copy(GraphMessage* m, TeeComponent::Mode mode) {
    if (m == nullptr) return nullptr;
    // A message without a frame is shared in every mode; an unknown mode is reported and then also
    // falls back to sharing.
    if (mode != TeeComponent::shared && m->frame) {
        if (mode == TeeComponent::shallow_copy) return m->ShallowCopy();
        if (mode == TeeComponent::deep_copy) return m->Copy();
        QZ_ASSERT(false);
    }
    m->Incref();
    return m;
}

}  // namespace quarlo

void TeeComponent::Put(GraphMessage* m) {
    for (size_t i = 0; i < tee_->queues.size(); ++i) {
        tee_->push_without_incref(i, quarlo::minimal_copy(m, tee_->mode));
    }
    // The original goes last: this push gives its reference away, and the loop above still needs
    // the message for copying.
    Push(outQ, m);
}

// ================================================================ RoutingComponent

bool RoutingComponent::Routes::add(std::string const& name, bool select) {
    ScopeLock guard(lock_);
    if (routes_.count(name) != 0) {
        QZ_ASSERT(false);
        return false;
    }
    // The size before insertion is the next free number, so routes count 0, 1, 2 in the order they
    // are added, whatever the map's sorting.
    uint64_t number = routes_.size();
    routes_[name] = number;
    if (select) selected_ = number;
    return true;
}

bool RoutingComponent::Routes::select(std::string const& name) {
    ScopeLock guard(lock_);
    auto it = routes_.find(name);
    if (it == routes_.end()) return false;
    selected_ = it->second;
    return true;
}

uint64_t RoutingComponent::Routes::selected() const {
    ScopeLock guard(lock_);
    return selected_;
}

bool RoutingComponent::Routes::has(std::string const& name) const {
    ScopeLock guard(lock_);
    return routes_.count(name) != 0;
}

RoutingComponent::RoutingComponent(char const* name, char const* route)
    : TeeComponent(1, -1, name), routes_(std::make_unique<Routes>()) {
    // The base was built with a count of 1, so this first route gets number 0 and stands for outQ.
    routes_->add(route != nullptr ? route : "", true);
}

bool RoutingComponent::AddOutput(char const* route, int queueSize, bool select) {
    std::string name = route != nullptr ? route : "";
    // A refused name gets no queue: an output without a route would shift
    // the queues of the routes after it and hold messages nobody takes.
    if (routes_->has(name)) {
        QZ_ASSERT(false);
        return false;
    }
    // The queue is appended before the name is added, so a route that can be selected already has
    // its queue.
    AddQueue(queueSize);
    return routes_->add(name, select);
}

void RoutingComponent::Consume(GraphMessage* m) {
    uint64_t route = routes_->selected();
    if (route == 0) {
        Push(outQ, m);
    } else {
        // Route 1 is the first extra queue, at index 0.
        tee_->push_without_incref(static_cast<size_t>(route - 1), m);
    }
}

bool RoutingComponent::route_in(GraphMessage* m, std::string& route) const {
    // The message lock is held while meta is read and the text copied out.
    ScopeLock guard(m->lock);
    if (!m->meta.isObject() || !m->meta.isMember(name)) return false;
    Json::Value const& v = m->meta[name];
    if (!v.isConvertibleTo(Json::stringValue)) return false;
    route = v.asString();
    return true;
}

void RoutingComponent::Control(GraphMessage* m) {
    std::string route;
    if (route_in(m, route)) {
        dlog("%s: switch to %s", name.c_str(), route.c_str());
        // An unknown name leaves the current selection as it is.
        routes_->select(route);
    }
    Put(m);
}

// ================================================================ BypassComponent

BypassComponent::BypassComponent(char const* name, char const* route, int queueSize) : RoutingComponent(name, route) {
    AddOutput(kSpareRoute, queueSize, false);
}

void BypassComponent::Control(GraphMessage* m) {
    std::string route;
    if (route_in(m, route)) {
        dlog("%s: bypass to %s", name.c_str(), route.c_str());
        // Unlike the base class, an unknown name here moves the data to the spare route, which the
        // constructor added as route 1.
        if (!routes_->select(route)) routes_->select(kSpareRoute);
    }
    Put(m);
}
