// Components that give a chain branches: the tee copies every message to
// extra outputs, routing components send data to one selected output.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"

// A component with several outputs; output 0 is outQ.
class TeeComponentInterface : public QuarloComponent {
public:
    explicit TeeComponentInterface(char const* name) : QuarloComponent(name) {}
    virtual int NumQueues() const = 0;
    virtual Queue* QueueNum(int n) const = 0;
};

class TeeComponent : public TeeComponentInterface {
public:
    // What each extra output receives of a message that carries a frame.
    enum Mode {
        shared = 0,        // the message itself, with one more reference
        deep_copy = 1,     // GraphMessage::Copy
        shallow_copy = 2,  // GraphMessage::ShallowCopy: frame bytes shared
    };

    // count outputs: outQ and count - 1 new extra queues of queueSize.
    TeeComponent(int count, int queueSize, char const* name);
    ~TeeComponent() override;

    void SetMode(Mode mode);
    // Appends a new extra queue; the graph that reads it deletes it.
    Queue* AddQueue(int queueSize);
    int NumQueues() const override;
    Queue* QueueNum(int n) const override;
    // The message to every extra output (by mode), then itself to outQ.
    void Put(GraphMessage* m) override;

    struct Tee {
        explicit Tee(TeeComponent& o) : owner(o) {}
        // Pushes m (and its reference) into extra queue i; an i beyond the
        // extra queues is reported and m released.
        void push_without_incref(size_t i, GraphMessage* m);

        TeeComponent& owner;
        Mode mode = shared;
        std::vector<Queue*> queues;  // not owned
    };

protected:
    std::unique_ptr<Tee> tee_;
};

namespace quarlo {
// The message for one extra output; null for null.
GraphMessage* minimal_copy(GraphMessage* m, TeeComponent::Mode mode);
}  // namespace quarlo

// Sends data messages to the selected one of several named outputs; control
// messages whose meta names this component switch the route, and reach
// every output.
class RoutingComponent : public TeeComponent {
public:
    // Route 0 (outQ) is named route and selected.
    RoutingComponent(char const* name, char const* route);

    // A new output named route with a new queue; false (and no queue) when
    // the name is taken.
    bool AddOutput(char const* route, int queueSize, bool select);
    void Consume(GraphMessage* m) override;
    void Control(GraphMessage* m) override;

    class Routes {
    public:
        bool add(std::string const& name, bool select);
        bool select(std::string const& name);
        uint64_t selected() const;
        bool has(std::string const& name) const;

    private:
        mutable Lock lock_;
        std::map<std::string, uint64_t> routes_;
        uint64_t selected_ = 0;
    };

protected:
    // The route name a control message gives this component, if any.
    bool route_in(GraphMessage* m, std::string& route) const;

    std::unique_ptr<Routes> routes_;
};

// A routing component with a spare route that any unknown route name selects.
class BypassComponent : public RoutingComponent {
public:
    static constexpr char const* kSpareRoute = "8B83032F-D228-43EC-AA54-2FEB8AE206D0";

    BypassComponent(char const* name, char const* route, int queueSize);
    void Control(GraphMessage* m) override;
};
