// Frame and message decoding of the local IPC link: the input is a byte stream from a peer,
// read by both ends' dispatchers, and handed to every payload handler as one payload.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "products/travo/ipc/travo_ipc_service.h"
#include "tests/support/null_class_factory.h"
#include "utils/posix/tcp_socket.h"

namespace {

// The clock returns a time one second later on every reading, whatever the real time; the counter
// sits in a shared_ptr so every copy of the lambda advances the same value.
IpcTiming fastTiming() {
    IpcTiming t;
    t.slice = std::chrono::milliseconds(1);
    auto ticks = std::make_shared<int64_t>(0);
    t.now = [ticks]() { return IpcTiming::Clock::time_point(std::chrono::seconds((*ticks)++)); };
    return t;
}

// Feeds the bytes to one end of a stream pair and closes the other, so every read ends.
std::unique_ptr<TCPSocket> streamOf(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    size_t off = 0;
    while (off < size) {
        // Writes loop until all bytes are in, since a write may take only part of them; an error
        // or zero stops the copy early.
        ssize_t n = ::write(sv[1], data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    ::close(sv[1]);
    return std::make_unique<TCPSocket>(sv[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs larger than 64 KiB are skipped.
    if (size > 65536)
        return 0;
    // One factory is made once and reused by every run.
    static std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();

    if (auto s = streamOf(data, size)) {
        // The agent lives inside the if block, so it is destroyed before the socket it was given a
        // raw pointer to.
        TravoIpcService agent(factory, s.get());
        agent.setTiming(fastTiming());
        // At most 64 messages are read, ending early when the peer has closed or a message fails.
        for (int i = 0; i < 64; ++i) {
            int r = agent.processClientMessage();
            if (r == TravoIpcService::CLIENT_PEER_CLOSED || r == TravoIpcService::CLIENT_MESSAGE_FAILURE)
                break;
        }
    }
    // A second stream of the same bytes is read from the other side, through processServerMessage.
    if (auto s = streamOf(data, size)) {
        TravoIpcService app(factory, s.get());
        app.setTiming(fastTiming());
        // The error pause is set to zero for this reader.
        app.setErrorPause(std::chrono::milliseconds(0));
        for (int i = 0; i < 64; ++i) {
            int r = app.processServerMessage();
            // This side's closed result is IPC_SOCKET_CLOSED, not CLIENT_PEER_CLOSED.
            if (r == IPC::IPC_SOCKET_CLOSED || r == TravoIpcService::CLIENT_MESSAGE_FAILURE)
                break;
        }
    }

    std::vector<uint8_t> payload(data, data + size);
    // A service with a null socket, used only to call each payload handler directly with the whole
    // input.
    TravoIpcService handlers(factory, static_cast<ISocket*>(nullptr));
    handlers.processTrayCommandRequest(payload);
    handlers.processDisplayMessage(payload);
    handlers.processDummyText(payload);
    handlers.processTrayCommandResponse(payload);
    handlers.processKelvoAuthConfigRequest(payload);
    handlers.processDiagnosticDataRequest(payload);
    handlers.processExecuteTrayCommand(payload);
    handlers.processSendDiagnosticData(payload);
    handlers.processTrayCommandResponseEcho(payload);
    handlers.processReportCurrentState(payload);
    handlers.processRestartStatusResponse(payload);
    return 0;
}
