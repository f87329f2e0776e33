// Health of an encoder that runs with a failover partner: small state machines
// fed with status values over time, which together say whether this encoder
// is healthy (the check-in's "failover_healthy"). The classes do not lock; the
// status component calls them under its own lock.
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

class StateManager;

class State {
public:
    virtual ~State() = default;
    virtual void Process(Json::Value const& value, int64_t now, std::shared_ptr<StateManager> const& manager) = 0;
};

// A manager is faulted while its current state is one of these.
class BaseFaultedState : public State {};

class StateManager : public std::enable_shared_from_this<StateManager> {
public:
    virtual bool IsFaulted();
    virtual ~StateManager() = default;
    // Feeds a status value seen at `now` (wall clock, whole seconds) to the current state.
    virtual void Process(Json::Value const& value, int64_t now);
    void SetState(std::shared_ptr<State> state) { state_ = std::move(state); }

    int64_t fault_start = -1;
    int64_t recovery_time = -1;

protected:
    std::shared_ptr<State> state_;
};

// The input signal reported by the host: faulted while it reports "no signal"
// and for 30 s after the signal returns.
class InputSignalStateManager : public StateManager {
public:
    static constexpr char const* kErrType = "no signal";
    // `clock` gives the wall clock in whole seconds (the engine's corrected clock by default).
    explicit InputSignalStateManager(Json::Value const& configuration, std::function<int64_t()> clock = {});
    bool IsFaulted() override;

    class NormalState : public State {
    public:
        void Process(Json::Value const& value, int64_t now, std::shared_ptr<StateManager> const& manager) override;
        std::weak_ptr<State> faulted;
    };
    class FaultedState : public BaseFaultedState {
    public:
        void Process(Json::Value const& value, int64_t now, std::shared_ptr<StateManager> const& manager) override;
        std::weak_ptr<State> normal;
    };

    int fault_duration;     // "input_fault_duration"
    int recovery_duration;  // "input_recovery_duration"

private:
    std::shared_ptr<NormalState> normal_;
    std::shared_ptr<FaultedState> faulted_;
    std::function<int64_t()> clock_;
};

class HealthManager {
public:
    // Registers the "Input" manager made from the failover configuration.
    explicit HealthManager(Json::Value const& configuration, std::function<int64_t()> clock = {});
    // The manager registered under the name, or null.
    std::shared_ptr<StateManager> operator[](std::string const& name) const;
    // False as soon as one manager is faulted.
    bool IsHealthy() const;

private:
    std::unordered_map<std::string, std::shared_ptr<StateManager>> managers_;
};
