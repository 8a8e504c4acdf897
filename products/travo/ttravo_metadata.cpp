// Flow metadata of the agent core: sequence numbers, FlowMetadata and keep-alive blocks, the
// metadata datagram, and the write rule that turns a raw write failure into a repair request.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "products/travo/flow_carriage.h"
#include "products/travo/flow_info.h"
#include "products/travo/flow_key_pool.h"
#include "products/travo/flow_metadata.h"
#include "products/travo/t_travo.h"
#include "products/travo/ttravo_datapath.h"
#include "utils/encryption_decryption.h"
#include "utils/log.h"
#include "utils/state_manager.h"
#include "utils/tlv.h"

static LogSource logger("t_travo", nullptr);

namespace TravoDatapath {

namespace {

// A held frame that carries a metadata block: built when its number is taken.
struct HeldNumbered {
    size_t index;  // its place among the held packets
    // The unsealed block. Its sequence number is written only when the queue is sent.
    tTravo::MetadataDraft draft;
    // Turns the sealed block into the packet that takes the null placeholder at index.
    tTravo::NumberedFrame frame;
};

// The raw writes a thread holds while it handles one batch of tunnel packets.
struct HeldWrites {
    // Set by holdRawWrites and cleared by sendHeldRawWrites. While it is set, writeRaw and
    // writeNumberedMetadata queue packets instead of writing them.
    bool holding = false;
    // The interface the queued packets are bound for. A write meant for a different interface
    // flushes the queue first.
    std::shared_ptr<INetworkInterface> raw;
    // Packets in wire order. A numbered entry stays null until sendHeld builds its frame.
    std::vector<std::shared_ptr<IPacket>> packets;
    std::vector<HeldNumbered> numbered;
};
// Each thread has its own queue, so no lock guards it, and only the thread that queued packets
// sends them.
thread_local HeldWrites heldWrites;

// Takes the next number for the block and builds its frame (null when the block cannot be
// sealed). Called under the core's numbering lock, just before the frame is written.
std::shared_ptr<IPacket> numberedFrame(tTravo& core, const tTravo::MetadataDraft& draft,
                                       const tTravo::NumberedFrame& frame) {
    std::vector<uint8_t> block;
    // generateSeqNum runs as an argument, so a block that then fails to seal has still used up its
    // number.
    if (!core.sealMetadata(draft, core.generateSeqNum(), block))
        return nullptr;
    return frame(block);
}

// Runs one send to the raw interface: an exception is logged and reported as false (the caller
// then asks for the repair, outside any lock).
template <class Send>
bool trySend(Send&& send) {
    // Only the exception is handled here. The repair request is left to the caller, so it never
    // runs while numberedWriteMutex is held.
    try {
        send();
        return true;
    } catch (const INetworkInterface::Exception& e) {
        TLOG(logger, LL_ERROR, "Exception writing to RAW/PCAP interface");
        TLOG(logger, LL_DEBUG, e.toString());
    } catch (...) {
        TLOG(logger, LL_ERROR, "Unknown Exception writing to RAW/PCAP interface");
    }
    return false;
}

// Sends what the thread holds; a failure is a repair request, as for one write.
bool sendHeld(tTravo& core) {
    HeldWrites& held = heldWrites;
    if (held.packets.empty())
        return true;
    // The interface is moved out and the member reset, so once the queue is sent it names no
    // interface.
    std::shared_ptr<INetworkInterface> raw = std::move(held.raw);
    held.raw.reset();
    bool sent = true;
    if (held.numbered.empty()) {
        sent = trySend([&] { raw->writeBatch(held.packets); });
    } else {
        // The numbers are taken in the order the frames go, and no other frame that carries one
        // is written meanwhile.
        std::lock_guard<std::mutex> lock(core.numberedWriteMutex);
        // Placeholders get their frames in queue order, so numbers rise along the batch. For
        // example, blocks held at indexes 0, 2 and 5 get n, n+1 and n+2.
        for (const HeldNumbered& n : held.numbered)
            held.packets[n.index] = numberedFrame(core, n.draft, n.frame);
        // A block that could not be sealed leaves a null behind. These nulls are removed so
        // writeBatch gets only built frames.
        held.packets.erase(std::remove(held.packets.begin(), held.packets.end(), nullptr), held.packets.end());
        sent = trySend([&] { raw->writeBatch(held.packets); });
    }
    held.packets.clear();
    held.numbered.clear();
    // A failed batch asks for one repair, after the lock has been released.
    if (!sent)
        core.repair();
    return sent;
}

} // namespace

bool writeRaw(tTravo& core, const std::shared_ptr<IPacket>& packet) {
    std::shared_ptr<INetworkInterface> raw = core.rawInterface;
    // With no raw interface, the write counts as done and the packet is discarded.
    if (!raw)
        return true;
    HeldWrites& held = heldWrites;
    if (held.holding) {
        // Frames for another interface than the held ones send those first: the order stays.
        if (held.raw != raw && !sendHeld(core))
            return false;
        held.raw = std::move(raw);
        held.packets.push_back(packet);
        // The queue is flushed as soon as it reaches kMaxHeldWrites entries, so one batch never
        // grows past that count.
        if (held.packets.size() >= kMaxHeldWrites)
            return sendHeld(core);
        return true;
    }
    // When not holding, the packet is written directly. A failure both requests a repair and
    // returns false.
    if (trySend([&] { raw->write(packet); }))
        return true;
    core.repair();
    return false;
}

void holdRawWrites() { heldWrites.holding = true; }

bool sendHeldRawWrites(tTravo& core) {
    // Holding is cleared before the flush, so writes made after this call go straight out.
    heldWrites.holding = false;
    return sendHeld(core);
}

void writeTun(tTravo& core, const std::shared_ptr<IPacket>& packet) {
    std::shared_ptr<INetworkInterface> tun = core.tunInterface;
    if (tun)
        tun->write(packet);
}

// A set datapathClock replaces the flow clock as the millisecond time source.
int64_t now(const tTravo& core) { return core.datapathClock ? core.datapathClock() : flowClockMs(); }

FlowCarriage::Endpoints endpoints(const tTravo& core) {
    FlowCarriage::Endpoints ends;
    // The address wrappers are cast to their unsigned form for the carriage.
    ends.physicalAddr = static_cast<unsigned>(core.physicalAddress);
    ends.gatewayAddr = static_cast<unsigned>(core.gatewayAddress);
    ends.gatewayPort = core.gatewayPort;
    return ends;
}

} // namespace TravoDatapath

bool tTravo::repair() {
    // The interface monitor is stopped even when there is no state manager and the method returns
    // false.
    stopNetworkIntfMonitor();
    if (!stateManager)
        return false;
    StateSet from;
    from.set(GATEWAY_INACTIVE);
    from.set(GATEWAY_ACTIVE);
    // Only inactive or active move to repairing, with no delay. The result is whatever the state
    // manager answers.
    return stateManager->unpause_transition(from, GATEWAY_REPAIRING, std::chrono::milliseconds(0));
}

uint32_t tTravo::generateSeqNum() {
    // fetch_add returns the value from before the increment, so the first call gives the counter's
    // start value. The log shows the value the next call will get.
    const uint32_t value = seqNum.fetch_add(1);
    TLOG(logger, LL_DEBUG, "Seq Number = " << static_cast<uint32_t>(value + 1));
    return value;
}

bool tTravo::generateMetadata(FlowInfo flow, std::vector<uint8_t>& out) {
    out.clear();
    MetadataDraft draft;
    // Drafts and seals with a fresh number in one step. Because out is cleared first, it is empty
    // whenever either step fails.
    return draftMetadata(std::move(flow), draft) && sealMetadata(draft, generateSeqNum(), out);
}

bool tTravo::draftMetadata(FlowInfo flow, MetadataDraft& draft) {
    std::vector<uint8_t>& out = draft.plain;
    out.clear();
    // For ICMP, the destination port stands in for the source port in the tuple record.
    // validateMetadata makes the same swap when matching an acknowledgement.
    if (flow.protocol == IPPROTO_ICMP)
        flow.srcPort = flow.dstPort;
    const std::shared_ptr<const KelvoConfig> config = getAgentConfig();
    if (config->public_key.empty()) {
        TLOG(logger, LL_ERROR, "Empty PubKey!");
        return false;
    }
    if (config->kelvo_token.empty()) {
        TLOG(logger, LL_ERROR, "Empty agent token: no metadata block can be built");
        return false;
    }
    // Key and IV must have exactly the AES-CTR sizes, because sealMetadata encrypts the TLVs with
    // them.
    if (flow.symmetricKey.size() != T::kAesCtrKeySize || flow.symmetricIV.size() != T::kAesCtrIvSize) {
        TLOG(logger, LL_ERROR, "Flow without key material: no metadata block for NAT port " << flow.natPort);
        return false;
    }

    // Layout: magic, a version byte, a method byte, the RSA-wrapped key and IV, then the TLV
    // records. The digest is added at sealing.
    out.assign(METADATA_MAGIC, METADATA_MAGIC + kMetadataMagicSize);
    out.push_back(1);  // version
    out.push_back(1);  // encryption method

    // The block wrapped ahead of time (or for an earlier block of this flow) when it is under the
    // current gateway key; otherwise wrapped here and kept with the flow for its re-sends.
    std::shared_ptr<const WrappedFlowKey> wrapped = flow.wrappedKey;
    // A cached wrapped block is reused only when it was made under the same public-key text. If
    // there is none cached, or the gateway key has changed, key and IV are wrapped afresh.
    if (!wrapped || !wrapped->publicKey || *wrapped->publicKey != config->public_key) {
        auto fresh = std::make_shared<WrappedFlowKey>();
        fresh->publicKey = std::make_shared<const std::string>(config->public_key);
        fresh->block = flow.symmetricKey;
        fresh->block.insert(fresh->block.end(), flow.symmetricIV.begin(), flow.symmetricIV.end());
        // On a failed wrap, the plain key and IV copied into the block are wiped before it is
        // dropped.
        if (T::encryptRSA(fresh->block, config->public_key.c_str()) <= 0) {
            OPENSSL_cleanse(fresh->block.data(), fresh->block.size());
            out.clear();
            return false;
        }
        wrapped = fresh;
        // The new wrap is handed to the flow thread so re-sends of this flow can reuse it.
        if (flowThread)
            flowThread->keepWrappedKey(flow, wrapped);
    }
    out.insert(out.end(), wrapped->block.begin(), wrapped->block.end());
    // Everything from this offset on is encrypted under the flow key at sealing. The wrapped key
    // before it stays as it is.
    const size_t tlvStart = out.size();

    std::vector<uint8_t> record;
    // A zero or negative result means the token did not fit the type-1 record.
    if (T::Tlv::encodeType1(record, config->kelvo_token) <= 0) {
        TLOG(logger, LL_ERROR, "Agent token of " << config->kelvo_token.size() << " bytes does not fit a metadata block");
        out.clear();
        return false;
    }
    out.insert(out.end(), record.begin(), record.end());
    std::string src = physicalAddress.to_string(false);
    std::string dst = flow.dstAddr.to_string(false);
    T::Tlv::encodeType2(record, src, dst, flow.srcPort, flow.dstPort, static_cast<uint8_t>(flow.protocol & 0xFF));
    out.insert(out.end(), record.begin(), record.end());
    T::Tlv::encodeType4(record, 0);  // the number goes in when the block is sealed
    // seqAt points at the four number bytes, which begin four bytes into the type-4 record.
    // sealMetadata overwrites them.
    draft.seqAt = out.size() + 4;
    out.insert(out.end(), record.begin(), record.end());
    // The type-8 record is added only for flows marked encrypt.
    if (flow.encrypt) {
        T::Tlv::encodeType8(record);
        out.insert(out.end(), record.begin(), record.end());
    }
    // The digest that sealing appends is counted against kMaxMetadataBlockSize here, so a sealed
    // block never exceeds that size.
    if (out.size() + kMetadataDigestSize > kMaxMetadataBlockSize) {
        TLOG(logger, LL_ERROR, "Metadata block of " << out.size() + kMetadataDigestSize
                                                    << " bytes would make a frame over " << kMaxFrameSize
                                                    << " bytes; agent token of " << config->kelvo_token.size()
                                                    << " bytes is too long");
        out.clear();
        return false;
    }

    draft.tlvStart = tlvStart;
    // The draft keeps its own copy of the flow, whose key and IV are needed at sealing.
    draft.flow = std::make_shared<const FlowInfo>(std::move(flow));
    return true;
}

bool tTravo::sealMetadata(const MetadataDraft& draft, uint32_t seq, std::vector<uint8_t>& out) {
    out = draft.plain;
    // A draft without a flow, or whose offsets lie past its bytes, yields an empty block and
    // false.
    if (!draft.flow || draft.seqAt + 4 > out.size() || draft.tlvStart > out.size()) {
        out.clear();
        return false;
    }
    // Written big-endian: for example, seq 0x01020304 puts bytes 01, 02, 03, 04 at seqAt.
    for (int i = 0; i < 4; ++i)
        out[draft.seqAt + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    // The digest covers the whole plaintext block, magic and wrapped key included. It is appended
    // after the TLVs are encrypted in place, so the digest itself is not encrypted.
    std::vector<uint8_t> digest(kMetadataDigestSize);
    if (!T::SHA256Digest(out, digest)) {
        TLOG(logger, LL_ERROR, "SHA256 Digest failed");
        out.clear();
        return false;
    }
    FlowCarriage::cryptPayload(*draft.flow, out.data() + draft.tlvStart, out.size() - draft.tlvStart, true);
    out.insert(out.end(), digest.begin(), digest.end());
    return true;
}

bool tTravo::writeNumberedMetadata(MetadataDraft draft, NumberedFrame frame) {
    std::shared_ptr<INetworkInterface> raw = rawInterface;
    if (!raw)
        return true;
    TravoDatapath::HeldWrites& held = TravoDatapath::heldWrites;
    if (held.holding) {
        if (held.raw != raw && !TravoDatapath::sendHeld(*this))
            return false;
        held.raw = std::move(raw);
        // A null placeholder keeps the frame's place in order. Its number is taken when the queue
        // is sent.
        held.numbered.push_back({held.packets.size(), std::move(draft), std::move(frame)});
        held.packets.push_back(nullptr);
        if (held.packets.size() >= TravoDatapath::kMaxHeldWrites)
            return TravoDatapath::sendHeld(*this);
        return true;
    }
    bool sent = true;
    {
        // Number, frame and write all happen under one lock, so no other numbered frame can be
        // written between them and numbers reach the wire in order.
        std::lock_guard<std::mutex> lock(numberedWriteMutex);
        std::shared_ptr<IPacket> packet = TravoDatapath::numberedFrame(*this, draft, frame);
        // A block that cannot be sealed returns false without a repair request.
        if (!packet)
            return false;
        sent = TravoDatapath::trySend([&] { raw->write(packet); });
    }
    // The repair runs after the lock has been released.
    if (!sent)
        repair();
    return sent;
}

void tTravo::startKeyPool() {
    if (!keyPool || !flowThread)
        return;
    std::shared_ptr<FlowKeyPool> pool = keyPool;
    // The key source reads the public key on every take, so it follows a changed gateway key. The
    // captured pool pointer keeps the pool alive as long as the closure exists.
    flowThread->setKeySource([this, pool](FlowKeyMaterial& out) {
        return pool->take(getAgentConfig()->public_key, out);
    });
    pool->setPublicKey(getAgentConfig()->public_key);
    pool->start();
}

void tTravo::stopKeyPool() {
    if (keyPool)
        keyPool->stop();
}

void tTravo::generateKeepAliveMetadata(FlowInfo flow, std::vector<uint8_t>& out) {
    out.assign(METADATA_MAGIC, METADATA_MAGIC + kMetadataMagicSize);
    out.push_back(1);  // version
    out.push_back(0);  // encryption method: 0 although the record is encrypted
    std::vector<uint8_t> record;
    T::Tlv::encodeType5(record);
    out.insert(out.end(), record.begin(), record.end());
    // The digest is taken over the plain block before the record is encrypted. If it fails, an
    // all-zero digest is appended in its place.
    std::vector<uint8_t> digest(kMetadataDigestSize, 0);
    if (!T::SHA256Digest(out, digest)) {
        TLOG(logger, LL_ERROR, "SHA256 Digest failed");
        std::fill(digest.begin(), digest.end(), 0);
    }
    // The key check comes after the digest, so a flow without key material still computes a digest
    // and then returns an empty block.
    if (flow.symmetricKey.size() != T::kAesCtrKeySize || flow.symmetricIV.size() != T::kAesCtrIvSize) {
        TLOG(logger, LL_ERROR, "Flow without key material: no keep-alive for NAT port " << flow.natPort);
        out.clear();
        return;
    }
    // Only these four bytes are encrypted. The digest appended next stays plain.
    T::encryptCTR(out.data() + 10, 4, flow.symmetricKey.data(), flow.symmetricIV.data());
    out.insert(out.end(), digest.begin(), digest.end());
}

bool tTravo::sendNumberedMetadataPacket(uint16_t natPort, MetadataDraft draft) {
    // The endpoints are captured when this call is made, not when a held frame is built, so a held
    // frame carries the addresses from the time of its request.
    return writeNumberedMetadata(std::move(draft), [natPort, ends = TravoDatapath::endpoints(*this)](
                                                       const std::vector<uint8_t>& block) {
        return FlowCarriage::metadataDatagram(natPort, block.data(), block.size(), ends);
    });
}

void tTravo::sendMetadataPacket(uint16_t natPort, std::vector<uint8_t> metadata) {
    std::shared_ptr<IPacket> packet =
        FlowCarriage::metadataDatagram(natPort, metadata.data(), metadata.size(), TravoDatapath::endpoints(*this));
    // The write result is not passed back, but a failure still requests a repair inside writeRaw.
    TravoDatapath::writeRaw(*this, packet);
}
