// Health state machines: the input-signal rule (faulted on "no signal" and
// for a recovery window after the signal returns) and the manager set.
#include "control/health.h"

#include <json/json.h>

#include <typeinfo>

#include "core/exception.h"
#include "core/monoclock.h"

namespace {

// Turns a stream of timed status values into a healthy or faulted answer. HealthManager::IsHealthy
// asks its managers in turn; the input manager swaps between a normal and a faulted state as
// values arrive through Process, and both states share its fault_start and recovery_time. Calling
// IsFaulted can also write, as it clears an expired recovery_time. Process and the clock must
// count the same whole seconds, or this 30-second window is measured wrongly.
constexpr int64_t kHealthRecoveryWindow = 30;

bool health_is_no_signal(Json::Value const& value) {
    return value.isString() && value.asString() == InputSignalStateManager::kErrType;
}

int health_get_value(Json::Value const& configuration, char const* name, int fallback) {
    if (!configuration.isObject() || !configuration.isMember(name) || !configuration[name].isInt()) return fallback;
    return configuration[name].asInt();
}

}  // namespace

bool StateManager::IsFaulted() {
    if (dynamic_cast<BaseFaultedState*>(state_.get()) == nullptr) return false;
    dlog("%s - isFaulted:%d\n", typeid(*this).name(), 1);
    return true;
}

// shared_from_this needs a manager owned by a shared_ptr, as HealthManager makes it.
void StateManager::Process(Json::Value const& value, int64_t now) {
    if (state_) state_->Process(value, now, shared_from_this());
}

InputSignalStateManager::InputSignalStateManager(Json::Value const& configuration, std::function<int64_t()> clock)
    : fault_duration(health_get_value(configuration, "input_fault_duration", 0)),
      recovery_duration(health_get_value(configuration, "input_recovery_duration", 30)),
      normal_(std::make_shared<NormalState>()),
      faulted_(std::make_shared<FaultedState>()),
      clock_(clock ? std::move(clock) : [] { return Now() / 1000000; }) {
    // The states point at each other weakly; strong pointers would form a cycle and never be
    // freed. The manager's own normal_ and faulted_ keep both alive, even while SetState replaces
    // the running one.
    normal_->faulted = faulted_;
    faulted_->normal = normal_;
    state_ = normal_;
}

void InputSignalStateManager::NormalState::Process(Json::Value const& value, int64_t now,
                                                   std::shared_ptr<StateManager> const& manager) {
    if (!health_is_no_signal(value)) {
        manager->fault_start = -1;
        return;
    }
    // A signal lost again within 30 seconds of its return leaves fault_start at -1 instead of
    // starting a new fault time.
    if (now - manager->recovery_time >= kHealthRecoveryWindow) manager->fault_start = now;
    manager->SetState(faulted.lock());
}

void InputSignalStateManager::FaultedState::Process(Json::Value const& value, int64_t now,
                                                    std::shared_ptr<StateManager> const& manager) {
    if (health_is_no_signal(value)) return;
    if (manager->fault_start <= now) manager->recovery_time = now;
    manager->fault_start = -1;
    manager->SetState(normal.lock());
}

bool InputSignalStateManager::IsFaulted() {
    int64_t const now = clock_();
    if (state_ == faulted_ && now >= fault_start) return true;
    if (recovery_time == -1) return false;
    // With the signal back at 110, 139 still counts as faulted (29 < 30), while 140 clears the
    // window and reads healthy.
    if (now - recovery_time < kHealthRecoveryWindow) return true;
    recovery_time = -1;
    return false;
}

HealthManager::HealthManager(Json::Value const& configuration, std::function<int64_t()> clock) {
    managers_["Input"] = std::make_shared<InputSignalStateManager>(configuration, std::move(clock));
}

std::shared_ptr<StateManager> HealthManager::operator[](std::string const& name) const {
    auto const it = managers_.find(name);
    return it == managers_.end() ? nullptr : it->second;
}

bool HealthManager::IsHealthy() const {
    for (auto const& entry : managers_) {
        if (entry.second->IsFaulted()) return false;
    }
    return true;
}
