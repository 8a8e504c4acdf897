// Helpers shared by the data-path units of the agent core: the write rule of every raw-interface
// write, the data-path clock and the carriage endpoints of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "products/travo/flow_carriage.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/packet.h"

class tTravo;

namespace TravoDatapath {

// Writes packet to the raw interface. An exception of the interface is logged and turned into a
// repair request; it never leaves. False only when the write threw; true also when there is no
// raw interface (nothing is sent then) or the interface dropped the frame.
bool writeRaw(tTravo& core, const std::shared_ptr<IPacket>& packet);
// Frames a thread holds at most before it sends them.
constexpr size_t kMaxHeldWrites = 64;
// From here the thread's raw writes are held (and say true) until sendHeldRawWrites sends them
// together, in order; false when that send threw (a repair request, as for writeRaw).
void holdRawWrites();
bool sendHeldRawWrites(tTravo& core);
// Writes packet to the tunnel interface when there is one; its result is not needed.
void writeTun(tTravo& core, const std::shared_ptr<IPacket>& packet);
// Milliseconds of the core's data-path clock (flowClockMs unless a test replaced it).
int64_t now(const tTravo& core);
FlowCarriage::Endpoints endpoints(const tTravo& core);

// Runs a packet handler's body; whatever it throws is logged under the handler's name and the
// packet is dropped, so nothing leaves the interface's reader thread.
template <class Body>
void dropOnException(LogSource& logger, const char* handler, Body&& body) noexcept {
    try {
        body();
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, handler << " dropping pkt after exception: " << e.toString());
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, handler << " dropping pkt after exception: " << e.what());
    } catch (...) {
        TLOG(logger, LL_ERROR, handler << " dropping pkt after unknown exception");
    }
}

} // namespace TravoDatapath
