// A scripted stand-in for the WebSocket connection of a broker channel: it
// records every connection made (path, signature key) and every frame sent,
// can refuse to connect or drop the connection, and hands frames to the
// channel as if the broker had sent them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/wsbroker.h"

namespace deliverytest {

class WSScript : public std::enable_shared_from_this<WSScript> {
public:
    struct Connection {
        std::string hostAndPort;
        std::string path;
        bool connected = false;
        bool disconnected = false;
        BrokerWSConnection::TextSink sink;
    };

    // What a channel given connector() connects through.
    BrokerWSConnector connector() {
        std::shared_ptr<WSScript> self = shared_from_this();
        return [self](std::string const& hostAndPort, std::string const& path, BrokerWSConnection::TextSink sink) {
            auto c = std::make_shared<Connection>();
            c->hostAndPort = hostAndPort;
            c->path = path;
            c->sink = std::move(sink);
            std::lock_guard<std::mutex> g(self->mutex_);
            self->connections_.push_back(c);
            return std::unique_ptr<BrokerWSConnection>(new Client(self, c));
        };
    }

    void refuse_connections(bool refuse) {
        std::lock_guard<std::mutex> g(mutex_);
        refuse_ = refuse;
    }
    // The open connection goes down (as when the broker vanished).
    void drop() {
        std::lock_guard<std::mutex> g(mutex_);
        if (!connections_.empty()) connections_.back()->connected = false;
    }
    // Hands bytes to the newest connection's channel as one received text frame.
    void receive(std::string bytes) {
        BrokerWSConnection::TextSink sink;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (connections_.empty()) return;
            sink = connections_.back()->sink;
        }
        sink(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<long long>(bytes.size()));
    }
    // Every frame sent so far, as sent (encrypted).
    std::vector<std::string> sent() const {
        std::lock_guard<std::mutex> g(mutex_);
        return sent_;
    }
    std::vector<std::shared_ptr<Connection>> connections() const {
        std::lock_guard<std::mutex> g(mutex_);
        return connections_;
    }
    // Set when a frame is sent (called outside the script's lock).
    std::function<void(std::string const& frame)> onSend;

private:
    class Client : public BrokerWSConnection {
    public:
        Client(std::shared_ptr<WSScript> script, std::shared_ptr<Connection> c)
            : script_(std::move(script)), c_(std::move(c)) {}
        bool Connect(KeyBin const&) override {
            std::lock_guard<std::mutex> g(script_->mutex_);
            c_->connected = !script_->refuse_;
            return c_->connected;
        }
        bool Connected() override {
            std::lock_guard<std::mutex> g(script_->mutex_);
            return c_->connected;
        }
        bool SendText(unsigned char const* data, long long length) override {
            std::string const frame(reinterpret_cast<char const*>(data), static_cast<size_t>(length));
            std::function<void(std::string const&)> hook;
            {
                std::lock_guard<std::mutex> g(script_->mutex_);
                if (!c_->connected) return false;
                script_->sent_.push_back(frame);
                hook = script_->onSend;
            }
            if (hook) hook(frame);
            return true;
        }
        void Disconnect() override {
            std::lock_guard<std::mutex> g(script_->mutex_);
            c_->connected = false;
            c_->disconnected = true;
        }

    private:
        std::shared_ptr<WSScript> script_;
        std::shared_ptr<Connection> c_;
    };

    mutable std::mutex mutex_;
    bool refuse_ = false;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::string> sent_;
};

}  // namespace deliverytest
