// The broker channels' connection through the engine's WebSocket client.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/websocket.h"
#include "control/websocket_client.h"
#include "delivery/wsbroker.h"

namespace {

class WSBrokerClientConnection : public BrokerWSConnection, public WebSocketFrameHandler {
public:
    WSBrokerClientConnection(std::string const& hostAndPort, std::string const& path, TextSink sink)
        : path_(path), sink_(std::move(sink)), client_(hostAndPort, path) {
        client_.SetFrameHandler(WebSocketOpCode::kText, this);
    }
    ~WSBrokerClientConnection() override = default;  // the client disconnects and joins its threads

    bool Connect(KeyBin const& key) override {
        // The upgrade request carries the signature of the path.
        return client_.Connect(quarlo::broker_signature(key, path_));
    }
    bool Connected() override { return client_.State() == WebSocketState::kConnected; }
    bool SendText(unsigned char const* data, long long length) override {
        return client_.SendFrame(WebSocketOpCode::kText, data, length);
    }
    void Disconnect() override { client_.Disconnect(); }
    void SetAbortCheck(std::function<bool()> check) override { client_.abortCheck = std::move(check); }

    void OnFrame(WebSocketOpCode op, char const* data, int64_t length, WebSocketInterface*) override {
        if (op != WebSocketOpCode::kText || length <= 0) return;
        // The channel decrypts in place: the client's bytes stay untouched.
        std::vector<unsigned char> bytes(data, data + length);
        sink_(bytes.data(), length);
    }

private:
    std::string const path_;
    TextSink const sink_;
    // Last, so that it goes first: its receive thread calls sink_.
    WebSocketClient client_;
};

}  // namespace

namespace quarlo {

BrokerWSConnector default_broker_ws_connector() {
    return [](std::string const& hostAndPort, std::string const& path,
              BrokerWSConnection::TextSink sink) -> std::unique_ptr<BrokerWSConnection> {
        return std::make_unique<WSBrokerClientConnection>(hostAndPort, path, std::move(sink));
    };
}

}  // namespace quarlo
