#include "x11_probe.hpp"

#include <thread>

namespace {

// A server without clients resets itself, dropping new connections while it does and
// forgetting interned atoms. One connection held for the whole run keeps the bare
// server up; the first connect retries while a reset left by an earlier client ends.
class KeepAlive : public ::testing::Environment {
public:
    void SetUp() override {
        for (int attempt = 0; attempt < 50 && !conn_; ++attempt) {
            if (auto conn = probe::Connection::connect(probe::bare_display())) {
                conn_.emplace(std::move(*conn));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_TRUE(conn_) << "cannot connect to " << probe::bare_display();
    }
    void TearDown() override { conn_.reset(); }

private:
    std::optional<probe::Connection> conn_;
};

[[maybe_unused]] auto* const keep_alive = ::testing::AddGlobalTestEnvironment(new KeepAlive);

}  // namespace
