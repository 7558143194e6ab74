// The HTTPS server and the data channel's agent it answers for: a page's
// request for a channel may come at any moment of the server's life, its
// first and its last included.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net.h"
#include "base/platform.h"
#include "program/state.h"
#include "session/server.h"

namespace bridge {
namespace {

const std::string kFingerprint =
    "82:A5:58:22:D8:F6:56:DC:D2:A9:CE:C8:C9:46:59:F7:FE:B4:F7:AF:F5:ED:0F:9A:80:D4:37:6C:11:DA:C0:3C";

std::string TempDir(const char *name) {
    const char *base = std::getenv("TEST_TMPDIR");
    // A random part: process ids repeat under Wine.
    const std::string dir =
        std::string(base ? base : "/tmp") + "/bridge-" + name + "-" + std::to_string(std::random_device()());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return dir;
}

// A page's POSTs to 127.0.0.1, each on a TLS connection of its own, as a
// phone's browser may send them.
class Page {
public:
    Page() {
        mbedtls_ssl_config_init(&m_config);
        mbedtls_ctr_drbg_init(&m_drbg);
        mbedtls_ctr_drbg_seed(
            &m_drbg, [](void *, unsigned char *out, size_t size) { return platform::RandomBytes(out, size) ? 0 : -1; },
            nullptr, nullptr, 0);
        mbedtls_ssl_config_defaults(&m_config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&m_config, mbedtls_ctr_drbg_random, &m_drbg);
        mbedtls_ssl_conf_authmode(&m_config, MBEDTLS_SSL_VERIFY_NONE);  // a self-signed certificate, as a phone sees
        mbedtls_ssl_conf_read_timeout(&m_config, 5000);
    }
    ~Page() {
        mbedtls_ssl_config_free(&m_config);
        mbedtls_ctr_drbg_free(&m_drbg);
    }

    // The reply's body; "" when no server answered (not started yet, or stopped).
    std::string Post(uint16_t port, const std::string &target, const std::string &body) {
        mbedtls_net_context net;
        mbedtls_ssl_context ssl;
        mbedtls_net_init(&net);
        mbedtls_ssl_init(&ssl);
        std::string reply;
        const std::string request = "POST " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        const bool connected =
            mbedtls_net_connect(&net, "127.0.0.1", std::to_string(port).c_str(), MBEDTLS_NET_PROTO_TCP) == 0;
        // A refused connect has closed its socket but left the number in
        // net.fd: freed again, it would close whatever another thread has
        // opened under that number since (the server's files and sockets).
        if (!connected)
            net.fd = -1;
        if (connected && mbedtls_ssl_setup(&ssl, &m_config) == 0) {
            mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
            const auto *data = reinterpret_cast<const unsigned char *>(request.data());
            if (mbedtls_ssl_write(&ssl, data, request.size()) == static_cast<int>(request.size())) {
                unsigned char buffer[1024];
                for (int n; (n = mbedtls_ssl_read(&ssl, buffer, sizeof(buffer))) > 0;)
                    reply.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
            }
        }
        mbedtls_ssl_free(&ssl);
        mbedtls_net_free(&net);
        const size_t bodyAt = reply.find("\r\n\r\n");
        return reply.rfind("HTTP/1.1 ", 0) == 0 && bodyAt != std::string::npos ? reply.substr(bodyAt + 4) : "";
    }

private:
    mbedtls_ssl_config m_config;
    mbedtls_ctr_drbg_context m_drbg;
};

// Servers started and stopped one after another while a page asks for a
// channel all the time: every request a server answers gets a channel on
// its port, never "no UDP port" for an agent that has not started yet or
// has already stopped. Under ThreadSanitizer it also shows that no server
// thread reads the agent while it starts or stops.
TEST(Server, AnswersChannelRequestsFromItsFirstMomentToItsLast) {
    BridgeState state;
    std::string error;
    ASSERT_TRUE(LoadState(TempDir("server"), true, false, {"127.0.0.1"}, &state, &error)) << error;
    Log log([](const std::string &) {});

    std::atomic<uint16_t> port{0};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<std::pair<uint16_t, std::string>> answers;  // the port asked, the answer
    std::thread page([&] {
        Page client;
        const std::string target = "/u?k=" + state.token + "&s=aPageOfTheTest";
        const std::string request = "rtc 7bQx " + kFingerprint;
        while (!done.load()) {
            const uint16_t p = port.load();
            std::string answer = client.Post(p, target, request);
            if (answer.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            answers.emplace_back(p, std::move(answer));
        }
    });
    const auto answered = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size();
    };

    for (int cycle = 0; cycle < 4; ++cycle) {
        std::unique_ptr<Server> server;
        for (uint16_t p = 41171; p < 41271 && !server; ++p) {
            ServerOptions options;
            options.port = p;
            options.identityPath = state.identityPath;
            options.token = state.token;
            options.to = net::Loopback(9);
            options.toIsLocal = false;
            port = p;
            server = std::make_unique<Server>(options, &log);
            if (!server->Start(&error) || !server->ChannelRunning())
                server.reset();  // the TCP or the UDP port is taken
        }
        ASSERT_TRUE(server) << error;
        // A few answers, then the stop while the page goes on asking.
        const size_t before = answered();
        for (int i = 0; i < 2000 && answered() < before + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(answered(), before + 3) << "no answers in 20 s";
        server->Stop();
    }
    done = true;
    page.join();

    for (const auto &a : answers) {
        // "rtc UFRAG PASSWORD FINGERPRINT PORT", no addresses offered
        const std::string portText = " " + std::to_string(a.first);
        EXPECT_EQ(a.second.rfind("rtc ", 0), 0u) << a.second;
        EXPECT_TRUE(a.second.size() > portText.size() &&
                    a.second.compare(a.second.size() - portText.size(), portText.size(), portText) == 0)
            << a.second;
    }
}

}  // namespace
}  // namespace bridge
