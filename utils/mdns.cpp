/*
 * Parses and builds mDNS/DNS wire messages and keeps a lookup cache of resource records.
 * MdnsResourceRecord keeps type, class, TTL and RDLENGTH in network byte order. It decodes one
 * record by advancing a shared offset, which is set past the end on failure, and encodes itself
 * with name compression through a map from name suffix to message offset. MdnsMessage splits a
 * packet into four sections of records and writes them back with one compression map per message,
 * either all at once or across several buffers using per-section progress. MdnsResourceRecordCache
 * indexes records by uuid, hostname and record name under one lock.
 */
#include "utils/mdns.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

namespace {

// memcpy reads unaligned bytes without byte swapping; callers apply ntohs or ntohl where they need
// host order.
uint16_t load16(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void storeBE16(char* p, uint16_t hostValue) {
    const uint16_t v = htons(hostValue);
    std::memcpy(p, &v, 2);
}

} // namespace

// ---- MdnsResourceRecord ----

void MdnsResourceRecord::init(const std::string& n, rrtype t, rrclass c, uint32_t tl) {
    // Throws before any field is set, so a refused name leaves no constructed record.
    if (!isEncodableName(n)) {
        T_THROW(Exception, "name not encodable: %s", n.c_str());
    }
    name = n;
    // Stored in network order so that encode can copy the fields directly; getType, getClass and
    // getTTL swap them back.
    type = htons(t);
    rclass = htons(c);
    ttl = htonl(tl);
}

void MdnsResourceRecord::checkRname() {
    if (!isEncodableName(rname)) {
        T_THROW(Exception, "rname not encodable: %s", rname.c_str());
    }
}

MdnsResourceRecord::MdnsResourceRecord(const std::string& n, rrtype t, rrclass c) {
    init(n, t, c, 0);
}

MdnsResourceRecord::MdnsResourceRecord(const std::string& n, rrtype t, rrclass c, uint32_t tl) {
    init(n, t, c, tl);
}

MdnsResourceRecord::MdnsResourceRecord(const std::string& n, rrtype t, rrclass c, uint32_t tl,
                                       const std::string& rn)
    : rname(rn) {
    init(n, t, c, tl);
    checkRname();
    // This holds the text length of rname, not its encoded size; encode overwrites RDLENGTH with
    // the real size once the name is written.
    rdlength = htons(static_cast<uint16_t>(rname.size()));
}

MdnsResourceRecord::MdnsResourceRecord(const std::string& n, rrtype t, rrclass c, uint32_t tl,
                                       const std::vector<uint8_t>& data)
    : rdata(data) {
    init(n, t, c, tl);
    // With no rname, encode writes this raw data size unchanged.
    rdlength = htons(static_cast<uint16_t>(rdata.size()));
}

MdnsResourceRecord::MdnsResourceRecord(const std::string& n, rrtype t, rrclass c, uint32_t tl,
                                       const std::string& rn, const std::vector<uint8_t>& data)
    : rdata(data), rname(rn) {
    init(n, t, c, tl);
    checkRname();
    rdlength = htons(static_cast<uint16_t>(rname.size() + rdata.size()));
}

// Decodes one question or record at offset and advances offset past it. Any overrun sets offset to
// len + 1, which MdnsMessage tests as the failure signal. A question has 4 fixed bytes after its
// name; other records have 10 (type, class, TTL, RDLENGTH).
MdnsResourceRecord::MdnsResourceRecord(const char* msg, size_t len, size_t& offset, bool question) {
    if (msg == nullptr || offset >= len) {
        offset = len + 1;
        return;
    }
    size_t rel = 0;
    name = decodeName(msg, len, msg + offset, rel);
    if (question) {
        if (offset + rel + 4 > len) {
            offset = len + 1;
            return;
        }
        type = load16(msg + offset + rel);
        rclass = load16(msg + offset + rel + 2);
        offset += rel + 4;
        return;
    }
    if (offset + rel + 10 > len) {
        offset = len + 1;
        return;
    }
    const char* fixed = msg + offset + rel;
    type = load16(fixed);
    rclass = load16(fixed + 2);
    ttl = load32(fixed + 4);
    rdlength = load16(fixed + 8);
    rel += 10;
    const size_t dataLength = ntohs(rdlength);
    // RDLENGTH is checked against the packet before any data is read, so the copies below stay
    // inside msg.
    if (offset + rel + dataLength > len) {
        offset = len + 1;
        return;
    }
    const char* data = msg + offset + rel;
    // Decodes the name at data + skip; false when it occupies more than the data.
    auto dataName = [&](size_t skip) {
        size_t r = rel + skip;
        rname = decodeName(msg, len, msg + offset, r);
        return r - rel <= dataLength;
    };
    // Names inside the data are decoded from the record start, so compression pointers resolve
    // against the whole message. NS, CNAME and PTR keep only the name. SRV keeps its 6 bytes of
    // priority, weight and port, followed by the target.
    switch (ntohs(type)) {
    case RR_NS:
    case RR_CNAME:
    case RR_PTR:
        if (!dataName(0)) {
            offset = len + 1;
            return;
        }
        // RDLENGTH becomes the decoded name's text length, as the rname constructor sets it;
        // encode rewrites it later.
        rdlength = htons(static_cast<uint16_t>(rname.size()));
        break;
    case RR_SRV:
        if (dataLength < 6 || !dataName(6)) {
            offset = len + 1;
            return;
        }
        rdata.assign(data, data + 6);
        rdlength = htons(static_cast<uint16_t>(rname.size() + 6));
        break;
    // NSEC holds the next name followed by type bitmaps. Only the bytes after the name go to
    // rdata, and RDLENGTH keeps its wire value.
    case RR_NSEC: {
        size_t r = rel;
        rname = decodeName(msg, len, msg + offset, r);
        const size_t used = r - rel;
        if (used > dataLength) {
            offset = len + 1;
            return;
        }
        rdata.assign(data + used, data + dataLength);
        break;
    }
    default:
        rdata.assign(data, data + dataLength);
        break;
    }
    // The record ends where its RDLENGTH says, whatever the data held.
    offset += rel + dataLength;
}

MdnsResourceRecord::~MdnsResourceRecord() {}

// Checks only lengths: the whole text against kMaxNameLength and each dot-separated piece against
// kMaxLabelLength. For example, "a..b" passes here, and encodeName later refuses its empty label.
bool MdnsResourceRecord::isEncodableName(const std::string& n) {
    if (n.size() > kMaxNameLength) {
        return false;
    }
    size_t start = 0;
    while (start <= n.size()) {
        size_t dot = n.find('.', start);
        size_t end = dot == std::string::npos ? n.size() : dot;
        if (end - start > kMaxLabelLength) {
            return false;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return true;
}

// Reads a name starting at start + rel, following up to kMaxJumps compression pointers and joining
// labels with dots. rel grows only by the bytes at the original position: "\x01a\x05local\x00"
// adds 2 + 6 + 1 = 9, while "\x01a" followed by a pointer adds 2 + 2 = 4.
std::string MdnsResourceRecord::decodeName(const char* msg, size_t len, const char* start, size_t& rel) {
    std::string text;
    if (msg == nullptr || start == nullptr || start < msg) {
        return text;
    }
    const uint8_t* m = reinterpret_cast<const uint8_t*>(msg);
    size_t p = static_cast<size_t>(start - msg) + rel;
    unsigned jumps = 0;
    size_t labels = 0;
    while (p < len) {
        const uint8_t b = m[p];
        if (b == 0) {
            break;
        }
        if (b >= 0x40) {
            // Compression pointer (also the unassigned 0x40-0xBF forms).
            if (p + 1 >= len || jumps >= kMaxJumps) {
                break;
            }
            // The low 6 bits of the first byte and the whole second byte form a 14-bit offset from
            // the message start: 0xC0 0x0C points to offset 12.
            const size_t target = (static_cast<size_t>(b & 0x3F) << 8) | m[p + 1];
            if (jumps == 0) {
                rel += 2;
            }
            ++jumps;
            p = target;
            continue;
        }
        // Stops at a label that runs past the buffer, or once the text passes the name limit, and
        // returns what was read so far.
        if (p + b >= len || text.size() - labels > kMaxNameLength) {
            break;
        }
        if (labels > 0) {
            text += '.';
        }
        text.append(msg + p + 1, b);
        ++labels;
        if (jumps == 0) {
            rel += b + 1;
        }
        p += 1 + b;
    }
    // The terminating zero is counted only when reading never left the original position; after a
    // pointer, the 2 pointer bytes already end the name.
    if (jumps == 0 && p < len) {
        rel += 1;
    }
    return text;
}

// Writes n as length-prefixed labels and replaces the longest suffix already written with a
// pointer. Example: after "a.local" is written at offset 12, names holds "a.local"→12 and
// "local"→14; encoding "b.local" then writes \x01b followed by pointer 0xC00E.
bool MdnsResourceRecord::encodeName(const std::string& n, char* buf, size_t len, size_t& offset,
                                    std::map<std::string, uint16_t>& names) {
    // New suffixes reach names only after the whole name is written, so a failed encode leaves no
    // entry pointing at partly written bytes.
    std::map<std::string, uint16_t> pending;
    std::string rest = n;
    while (!rest.empty()) {
        auto known = names.find(rest);
        if (known != names.end()) {
            if (offset + 2 > len) {
                return false;
            }
            storeBE16(buf + offset, static_cast<uint16_t>(known->second | 0xC000));
            offset += 2;
            // Ends in a pointer: complete, and its own suffixes are not remembered.
            return true;
        }
        const size_t dot = rest.find('.');
        const size_t labelLength = dot == std::string::npos ? rest.size() : dot;
        // An empty label would end the name early; a longer one would read as a pointer.
        if (labelLength == 0 || labelLength > kMaxLabelLength) {
            return false;
        }
        if (offset + labelLength + 1 > len) {
            return false;
        }
        // Pointers hold 14 bits: later suffixes cannot be pointed to.
        if (offset <= 0x3FFF) {
            pending[rest] = static_cast<uint16_t>(offset);
        }
        buf[offset] = static_cast<char>(labelLength);
        std::memcpy(buf + offset + 1, rest.data(), labelLength);
        offset += labelLength + 1;
        rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    }
    if (offset + 1 > len) {
        return false;
    }
    buf[offset++] = 0;
    for (const auto& entry : pending) {
        names[entry.first] = entry.second;
    }
    return true;
}

// Writes the name, then the 10 fixed bytes copied in network order, then the data. NSEC puts its
// name before the bitmap bytes. Other types put raw data before the name, matching how the decoder
// split them (SRV: 6 bytes, then the target).
bool MdnsResourceRecord::encode(char* buf, size_t len, size_t& offset, std::map<std::string, uint16_t>& names) {
    if (!encodeName(name, buf, len, offset, names)) {
        return false;
    }
    if (offset + 10 > len) {
        return false;
    }
    // Remembers where the fixed part starts, so putRname can patch RDLENGTH at fixed + 8.
    const size_t fixed = offset;
    std::memcpy(buf + offset, &type, 2);
    std::memcpy(buf + offset + 2, &rclass, 2);
    std::memcpy(buf + offset + 4, &ttl, 4);
    std::memcpy(buf + offset + 8, &rdlength, 2);
    offset += 10;

    auto putData = [&]() {
        if (rdata.empty()) {
            return true;
        }
        if (rdata.size() > 0xFFFF || offset + rdata.size() > len) {
            return false;
        }
        std::memcpy(buf + offset, rdata.data(), rdata.size());
        offset += rdata.size();
        return true;
    };
    auto putRname = [&]() {
        if (rname.empty()) {
            return true;
        }
        const size_t before = offset;
        if (!encodeName(rname, buf, len, offset, names)) {
            return false;
        }
        // RDLENGTH is patched after the name is written because compression fixes its size only
        // then; it counts rdata plus the encoded name bytes.
        const size_t total = rdata.size() + (offset - before);
        if (total > 0xFFFF) {
            return false;
        }
        storeBE16(buf + fixed + 8, static_cast<uint16_t>(total));
        return true;
    };
    if (ntohs(type) == RR_NSEC) {
        return putRname() && putData();
    }
    return putData() && putRname();
}

bool MdnsResourceRecord::encodeAsQuestion(char* buf, size_t len, size_t& offset,
                                          std::map<std::string, uint16_t>& names) {
    if (!encodeName(name, buf, len, offset, names)) {
        return false;
    }
    if (!(offset + 4 < len)) {
        return false;
    }
    std::memcpy(buf + offset, &type, 2);
    std::memcpy(buf + offset + 2, &rclass, 2);
    offset += 4;
    return true;
}

uint16_t MdnsResourceRecord::getType() const {
    return ntohs(type);
}

uint16_t MdnsResourceRecord::getClass() const {
    return ntohs(rclass);
}

uint32_t MdnsResourceRecord::getTTL() const {
    return ntohl(ttl);
}

void MdnsResourceRecord::setType(rrtype t) {
    type = htons(t);
}

void MdnsResourceRecord::setTTL(uint32_t t) {
    ttl = htonl(t);
}

// ---- MdnsMessage ----

MdnsMessage::MdnsMessage() {
    std::memset(m_header, 0, sizeof(m_header));
    std::memset(m_progress, 0, sizeof(m_progress));
}

// Copies the header, then decodes each section in order using the counts in the header. It stops
// at the first record that overruns, keeping the records decoded before it. A packet no longer
// than the header leaves the message empty.
MdnsMessage::MdnsMessage(const char* data, size_t len) : MdnsMessage() {
    if (data == nullptr || len < kHeaderSize + 1) {
        return;
    }
    std::memcpy(m_header, data, kHeaderSize);
    size_t offset = kHeaderSize;
    for (int role = QUESTION; role <= ADDITIONAL; ++role) {
        // The section counts follow ID and flags at header bytes 4 to 11, two bytes per section,
        // in section order.
        const uint16_t count = ntohs(load16(data + 4 + 2 * (role - 1)));
        auto* list = section(role);
        for (uint16_t i = 0; i < count; ++i) {
            CountedPtr<MdnsResourceRecord> record(new MdnsResourceRecord(data, len, offset, role == QUESTION));
            if (offset > len) {
                return;
            }
            list->push_back(record);
        }
    }
}

MdnsMessage::~MdnsMessage() {
    additionals.clear();
    authorities.clear();
    answers.clear();
    questions.clear();
}

// Maps a role to its list; any other value gives null, which assign reports as false.
std::list<CountedPtr<MdnsResourceRecord>>* MdnsMessage::section(int role) {
    switch (role) {
    case QUESTION:
        return &questions;
    case ANSWER:
        return &answers;
    case AUTHORITY:
        return &authorities;
    case ADDITIONAL:
        return &additionals;
    default:
        return nullptr;
    }
}

bool MdnsMessage::assign(MdnsResourceRecord* record, rrrole role) {
    auto* list = section(role);
    if (list == nullptr || record == nullptr) {
        return false;
    }
    list->push_back(CountedPtr<MdnsResourceRecord>(record));
    return true;
}

bool MdnsMessage::attach(MdnsResourceRecord* record, rrrole role) {
    return assign(record, role);
}

// Updates the four counts in the stored header, then copies the whole header out; ID and flags
// come from m_header unchanged.
void MdnsMessage::writeHeader(char* at, const uint16_t counts[4]) {
    for (int i = 0; i < 4; ++i) {
        const uint16_t v = htons(counts[i]);
        std::memcpy(m_header + 4 + 2 * i, &v, 2);
    }
    std::memcpy(at, m_header, kHeaderSize);
}

// Writes the whole message or reports failure. One names map spans all sections, so an answer can
// point into a question's name.
bool MdnsMessage::encode(char* buf, size_t len, size_t& offset) {
    if (buf == nullptr || !(offset + kHeaderSize < len)) {
        return false;
    }
    uint16_t counts[4];
    for (int role = QUESTION; role <= ADDITIONAL; ++role) {
        const size_t n = section(role)->size();
        if (n > 0xFFFF) {
            return false;
        }
        counts[role - 1] = static_cast<uint16_t>(n);
    }
    // Offsets below are relative to the message start, as compression pointers are.
    char* msg = buf + offset;
    const size_t msgLen = len - offset;
    writeHeader(msg, counts);
    size_t o = kHeaderSize;
    std::map<std::string, uint16_t> names;
    bool ok = true;
    for (int role = QUESTION; ok && role <= ADDITIONAL; ++role) {
        for (auto& record : *section(role)) {
            ok = role == QUESTION ? record->encodeAsQuestion(msg, msgLen, o, names)
                                  : record->encode(msg, msgLen, o, names);
            if (!ok) {
                break;
            }
        }
    }
    offset += o;
    return ok;
}

// Writes as many whole records as fit. It skips those written by earlier calls (m_progress, per
// section) and sets truncated when a record does not fit; the header counts only what this buffer
// holds. Example: with 10 answers and room for 6, the first call writes 6 and the next call starts
// at the seventh.
bool MdnsMessage::encode(char* buf, size_t len, size_t& offset, bool& truncated) {
    truncated = false;
    if (buf == nullptr || !(offset + kHeaderSize < len)) {
        return false;
    }
    char* msg = buf + offset;
    const size_t msgLen = len - offset;
    size_t o = kHeaderSize;
    std::map<std::string, uint16_t> names;
    uint16_t counts[4] = {0, 0, 0, 0};
    for (int role = QUESTION; role <= ADDITIONAL; ++role) {
        auto* list = section(role);
        auto it = list->begin();
        for (uint32_t skip = m_progress[role - 1]; skip > 0 && it != list->end(); --skip) {
            ++it;
        }
        for (; it != list->end(); ++it) {
            const size_t start = o;
            // A section that already has 65535 records in this call also counts as not fitting,
            // since the header field holds only 16 bits.
            const bool ok = counts[role - 1] < 0xFFFF &&
                            (role == QUESTION ? (*it)->encodeAsQuestion(msg, msgLen, o, names)
                                              : (*it)->encode(msg, msgLen, o, names));
            if (!ok) {
                // o goes back to the record's start, so the buffer ends after the last whole
                // record.
                o = start;
                truncated = true;
                writeHeader(msg, counts);
                offset += o;
                return true;
            }
            ++m_progress[role - 1];
            ++counts[role - 1];
        }
    }
    writeHeader(msg, counts);
    offset += o;
    // Finished: a later call starts from the first question again.
    std::memset(m_progress, 0, sizeof(m_progress));
    return true;
}

uint16_t MdnsMessage::getId() const {
    return ntohs(load16(reinterpret_cast<const char*>(m_header)));
}

uint16_t MdnsMessage::getFlags() const {
    return ntohs(load16(reinterpret_cast<const char*>(m_header) + 2));
}

void MdnsMessage::setId(uint16_t id) {
    storeBE16(reinterpret_cast<char*>(m_header), id);
}

void MdnsMessage::setFlags(uint16_t flags) {
    storeBE16(reinterpret_cast<char*>(m_header) + 2, flags);
}

// The top flag bit (QR) is 0 for a query and 1 for a response.
bool MdnsMessage::isQuery() const {
    return (getFlags() & 0x8000) == 0;
}

bool MdnsMessage::isResponse() const {
    return (getFlags() & 0x8000) != 0;
}

// ---- MdnsResourceRecordCache ----

MdnsResourceRecordCache::MdnsResourceRecordCache() {}

MdnsResourceRecordCache::~MdnsResourceRecordCache() {}

// The same record can be filed under up to three keys. Empty keys are skipped, so a record given
// none is accepted but cannot be found by lookup.
bool MdnsResourceRecordCache::assign(MdnsResourceRecord* record, const std::string& uuid, const std::string& hostname,
                                     const std::string& recordName) {
    if (record == nullptr) {
        return false;
    }
    CountedPtr<MdnsResourceRecord> ref(record);
    std::lock_guard<Mutex> guard(m_lock);
    if (!uuid.empty()) {
        m_byUuid[uuid].push_back(ref);
    }
    if (!hostname.empty()) {
        m_byHostname[hostname].push_back(ref);
    }
    if (!recordName.empty()) {
        m_byRecordName[recordName].push_back(ref);
    }
    return true;
}

bool MdnsResourceRecordCache::attach(MdnsResourceRecord* record, const std::string& uuid,
                                     const std::string& hostname, const std::string& recordName) {
    return assign(record, uuid, hostname, recordName);
}

bool MdnsResourceRecordCache::remove(MdnsResourceRecord* record) {
    // Keeps the record alive until the lock is released.
    CountedPtr<MdnsResourceRecord> hold;
    std::lock_guard<Mutex> guard(m_lock);
    // Removes every entry that points at record from all three indexes and drops keys whose list
    // becomes empty; returns true whether or not anything was found.
    for (Index* index : {&m_byUuid, &m_byHostname, &m_byRecordName}) {
        for (auto it = index->begin(); it != index->end();) {
            RecordList& list = it->second;
            for (auto rec = list.begin(); rec != list.end();) {
                if (rec->get() == record) {
                    if (!hold) {
                        hold = *rec;
                    }
                    rec = list.erase(rec);
                } else {
                    ++rec;
                }
            }
            it = list.empty() ? index->erase(it) : std::next(it);
        }
    }
    return true;
}

bool MdnsResourceRecordCache::find(Index& index, RecordList& out, const std::string& key) {
    if (key.empty()) {
        return false;
    }
    std::lock_guard<Mutex> guard(m_lock);
    auto it = index.find(key);
    if (it == index.end()) {
        return false;
    }
    // Appends to out instead of replacing it, so several lookups can collect into one list.
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
}

bool MdnsResourceRecordCache::findByHostname(RecordList& out, const std::string& key) {
    return find(m_byHostname, out, key);
}

bool MdnsResourceRecordCache::findByRecordName(RecordList& out, const std::string& key) {
    return find(m_byRecordName, out, key);
}

bool MdnsResourceRecordCache::findByUuid(RecordList& out, const std::string& key) {
    return find(m_byUuid, out, key);
}

// Filters the record-name lookup by type, with RR_ANY accepting every type; returns true only when
// at least one record was appended.
bool MdnsResourceRecordCache::findByNameAndType(RecordList& out, const std::string& name,
                                                MdnsResourceRecord::rrtype type) {
    RecordList found;
    findByRecordName(found, name);
    bool any = false;
    for (auto& record : found) {
        if (type == MdnsResourceRecord::RR_ANY || record->getType() == type) {
            out.push_back(record);
            any = true;
        }
    }
    return any;
}
