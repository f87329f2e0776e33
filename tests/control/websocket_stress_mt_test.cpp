// WebSocket servers and the engine's client owned by more threads than
// there are cores: clients connect, talk and leave while their server runs,
// some are still connected when the server goes, and every server and client
// ends within a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/websocket_client.h"
#include "control/websocket_server.h"
#include "core/monoclock.h"
#include "stress_test_support.h"
#include "ws_test_support.h"

namespace {

// Pings wait until the disconnect: the only ping is the first, at once.
bool websocket_stress_ping_wait(long, std::function<bool()> const& stopped) {
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
}

}  // namespace

TEST(WebSocketStress, ServersAndClientsComeAndGoAtOnce) {
    quarlo_test::LogCapture quiet(3);
    std::atomic<int> echoed{0};
    stresstest::on_owners(3, 2000, [&](int owner, int round) {
        auto ws = std::make_unique<WebSocketServer>();
        auto http = std::make_unique<wstest::RequestServer>([&ws](WebRequest& r) {
            if (!WebSocketServer::IsWebSocketRequest(r)) return 404;
            ws->AddSocket(r, nullptr);  // echoes
            return kWebRequestHandedOver;
        });
        ASSERT_TRUE(http->ok());
        std::string const host = "127.0.0.1:" + std::to_string(http->port());
        std::vector<std::thread> clients;
        std::atomic<int> ready{0};  // clients done talking (or never connected)
        std::atomic<bool> gone{false};
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&, c] {
                wstest::Collector got;
                auto client = std::make_unique<WebSocketClient>(host, "/ws/" + std::to_string(c));
                client->SetFrameHandler(WebSocketOpCode::kText, &got);
                client->pingWait = &websocket_stress_ping_wait;
                if (!client->Connect("sig")) {
                    ++ready;
                    return;
                }
                std::string const text = "owner " + std::to_string(owner) + " client " + std::to_string(c);
                for (int i = 0; i < 5; ++i) {
                    if (!client->SendFrame(WebSocketOpCode::kText, text.data(), static_cast<int64_t>(text.size()))) {
                        break;
                    }
                }
                if (got.wait_for(5, 2000)) ++echoed;
                // The first client leaves on its own.
                if (c == 0) client->Disconnect(nullptr, 0);
                ++ready;
                // The others keep talking until their server has gone.
                while (c != 0 && !gone.load() &&
                       client->SendFrame(WebSocketOpCode::kText, text.data(), static_cast<int64_t>(text.size()))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                int64_t const took = stresstest::elapsed_ms([&] { client.reset(); });
                EXPECT_LT(took, stresstest::kStopBoundMs) << "client " << c << " of owner " << owner;
            });
        }
        // Wait (bounded) for the clients to have talked, then take the
        // server away under the ones that stay.
        int64_t const deadline = MonotonicTime() + 5000000;
        while (ready.load() < 3 && MonotonicTime() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 3)));
        int64_t const took = stresstest::elapsed_ms([&] {
            http.reset();  // no new connections
            ws.reset();    // ends every connection in the set
        });
        EXPECT_LT(took, stresstest::kStopBoundMs) << "server of owner " << owner;
        gone = true;
        for (auto& t : clients) t.join();
    });
    EXPECT_GT(echoed.load(), 0);
}
