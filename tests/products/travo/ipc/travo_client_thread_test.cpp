// labels: tsan
// One application connection served on its own thread.
#include "products/travo/ipc/travo_client_thread.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "tests/support/ipc_test_util.h"
#include "tests/support/null_class_factory.h"

namespace {

using S = TravoIpcService;
using namespace std::chrono_literals;

class ClientThread : public ::testing::Test {
protected:
    // The server end is made non-blocking and then released to the client thread, which owns it
    // from here. The app service only borrows the client end, which the pair keeps.
    void SetUp() override {
        pair = ipctest::makeLoopbackPair();
        pair.server->setNonBlocking();
        client = std::make_unique<TravoClientThread>(factory, pair.server.release());
        client->setReceiveWait({0, 20000});
        app = std::make_unique<S>(factory, pair.client.get());
    }

    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();
    ipctest::LoopbackPair pair;
    std::unique_ptr<TravoClientThread> client;
    std::unique_ptr<S> app;
};

TEST_F(ClientThread, ConnectionIdNamesTheLoopbackPeer) {
    // 127.0.0.1 as it sits in the record, read as a little-endian word.
    EXPECT_EQ(client->getConnectionId().rfind("(100007f:", 0), 0u) << client->getConnectionId();
    // The id ends in a space after the peer part.
    EXPECT_EQ(client->getConnectionId().back(), ' ');
}

// Before Start, Running is false and every sender returns false.
TEST_F(ClientThread, NotStartedMeansNotRunningAndNoSends) {
    EXPECT_FALSE(client->Running());
    EXPECT_FALSE(client->sendStateInfo(1));
    EXPECT_FALSE(client->sendTrayCommand("x"));
    EXPECT_FALSE(client->sendDisplayMessage("t", "b", IIpcServer::MESSAGE_TYPE_ALERT, 1));
}

TEST_F(ClientThread, RestartIsAnsweredWithoutAListener) {
    client->Start();
    ASSERT_TRUE(client->waitForStart(5));
    // The thread answers the restart request itself, with RESTART_STATUS and a set flag.
    ASSERT_TRUE(app->doRestartClient());
    EXPECT_EQ(app->processServerMessage(), S::RESTART_STATUS);
    EXPECT_TRUE(app->restartFlag);
    // An unknown request keeps the connection; STATUS gets no answer.
    IPC raw(pair.client.get());
    raw.sendMessage(42);
    ASSERT_TRUE(app->getStatus());
    EXPECT_TRUE(client->sendStateInfo(6));
    // If type 42 or STATUS had drawn an answer, that answer would be read here instead of the
    // state report.
    EXPECT_EQ(app->processServerMessage(), S::REPORT_CURRENT_STATE);
    EXPECT_EQ(app->gatewayState, 6);
}

TEST_F(ClientThread, PeerCloseEndsTheThreadAndLaterSendsFail) {
    client->Start();
    ASSERT_TRUE(client->waitForStart(5));
    pair.client->close();
    // Polls up to about 20 s for the thread to notice the closed peer and finish.
    for (int i = 0; i < 2000 && !client->hasFinished(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(client->hasFinished());
    EXPECT_FALSE(client->sendTrayCommand("x"));
}

TEST_F(ClientThread, FrameOfTypeMinusOneClosesTheConnection) {
    client->Start();
    ASSERT_TRUE(client->waitForStart(5));
    IPC raw(pair.client.get());
    // A frame of type -1 makes the thread close its end, and the app reads that as
    // IPC_SOCKET_CLOSED.
    raw.sendMessage(-1);
    EXPECT_EQ(app->processServerMessage(), IPC::IPC_SOCKET_CLOSED);
}

TEST_F(ClientThread, StopEndsTheLoopAndSendsFail) {
    client->Start();
    ASSERT_TRUE(client->waitForStart(5));
    // Stop returns true once the loop has ended, and sends after it return false.
    EXPECT_TRUE(client->Stop());
    EXPECT_FALSE(client->Running());
    EXPECT_FALSE(client->sendStateInfo(2));
}

} // namespace
