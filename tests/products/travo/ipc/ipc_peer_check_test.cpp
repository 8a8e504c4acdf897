// labels: root
// Owner of the peer socket of a local IPC connection, and who is let in.
#include "products/travo/ipc/ipc_peer_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "tests/support/ipc_test_util.h"

namespace {

TEST(IpcPeerCheck, FindsTheOwnerOfAnOpenPeer) {
    auto pair = ipctest::makeLoopbackPair();
    uid_t uid = 12345;
    std::string why;
    ASSERT_TRUE(lookupIpcPeerUid(pair.server->getFd(), uid, why)) << why;
    EXPECT_EQ(uid, getuid());
}

TEST(IpcPeerCheck, APeerThatHasAlreadyClosedIsNotTakenForRoot) {
    auto pair = ipctest::makeLoopbackPair();
    pair.client->close();
    uid_t uid = 12345;
    std::string why;
    EXPECT_FALSE(lookupIpcPeerUid(pair.server->getFd(), uid, why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(defaultIpcPeerPolicy()(pair.server->getFd(), why));
}

TEST(IpcPeerCheck, NotASocketIsRefused) {
    uid_t uid = 0;
    std::string why;
    EXPECT_FALSE(lookupIpcPeerUid(-1, uid, why));
    EXPECT_FALSE(why.empty());
}

TEST(IpcPeerCheck, RootIsAllowedAndOthersNeedTheGroup) {
    EXPECT_TRUE(isIpcUidAllowed(0));
    EXPECT_FALSE(isIpcUidAllowed(65534, "no-such-group-velmora-test"));
    // A group that nobody is in, named by a group that surely exists with another gid.
    EXPECT_FALSE(isIpcUidAllowed(65534, "root"));
}

// A process of another user connects: the agent sees that user and refuses it.
TEST(IpcPeerCheck, ConnectionOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    TCPSocket listener;
    uint16_t port = 0;
    listener.bind(std::string("127.0.0.1"), port);
    listener.listen();

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        TCPSocket s;
        s.connect("127.0.0.1", port);
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        uint8_t buf[1];
        s.recv(buf, 1); // held open until the agent's side closes
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    ISocket* accepted = nullptr;
    while (accepted == nullptr)
        accepted = listener.accept();
    std::unique_ptr<ISocket> conn(accepted);
    uid_t uid = 0;
    std::string why;
    EXPECT_TRUE(lookupIpcPeerUid(conn->getFd(), uid, why)) << why;
    EXPECT_EQ(uid, 65534u);
    EXPECT_FALSE(defaultIpcPeerPolicy()(conn->getFd(), why));
    EXPECT_NE(why.find("65534"), std::string::npos) << why;
    conn.reset();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
