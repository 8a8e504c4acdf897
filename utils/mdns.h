// DNS / multicast DNS message codec (RFC 1035 wire format with name compression,
// PTR, SRV and NSEC layouts) and a small thread-safe index of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "counted_ptr.h"
#include "utils/exception.h"
#include "utils/posix/mutex.h"

// One resource record or question, shared by counted reference. The numeric
// fields are kept in network byte order; the getters return host order.
class MdnsResourceRecord : public RefCount {
public:
    T_EXCEPTION_CLASS(Exception);

    enum rrtype : uint16_t {
        RR_A = 1,
        RR_NS = 2,
        RR_CNAME = 5,
        RR_PTR = 12,
        RR_TXT = 16,
        RR_AAAA = 28,
        RR_SRV = 33,
        RR_NSEC = 47,
        RR_ANY = 255,
    };
    enum rrclass : uint16_t {
        RC_IN = 1,
        RC_ANY = 255,
    };

    static constexpr size_t kMaxNameLength = 255;
    static constexpr size_t kMaxLabelLength = 63;
    // Compression pointers followed at most while decoding one name.
    static constexpr unsigned kMaxJumps = 256;

    // Built records; each throws Exception when name (or rname) is not encodable.
    MdnsResourceRecord(const std::string& name, rrtype type, rrclass rclass);
    MdnsResourceRecord(const std::string& name, rrtype type, rrclass rclass, uint32_t ttl);
    MdnsResourceRecord(const std::string& name, rrtype type, rrclass rclass, uint32_t ttl, const std::string& rname);
    MdnsResourceRecord(const std::string& name, rrtype type, rrclass rclass, uint32_t ttl,
                       const std::vector<uint8_t>& rdata);
    MdnsResourceRecord(const std::string& name, rrtype type, rrclass rclass, uint32_t ttl, const std::string& rname,
                       const std::vector<uint8_t>& rdata);

    // Parses the question or record at offset of the len bytes at msg and moves
    // offset behind it. Never throws for bad input: a record that does not fit
    // (or whose embedded name runs past its data) sets offset to len + 1.
    MdnsResourceRecord(const char* msg, size_t len, size_t& offset, bool question);

    ~MdnsResourceRecord() override;

    // At most 255 characters and labels of at most 63; the empty name passes.
    static bool isEncodableName(const std::string& name);

    // Decodes the name at start + rel (absolute positions in msg, pointers
    // followed at most kMaxJumps times, never past len); rel moves past the bytes
    // the name occupies at start. A malformed name yields the text read so far.
    static std::string decodeName(const char* msg, size_t len, const char* start, size_t& rel);

    // Writes name at offset with compression through names (suffix -> offset).
    // False when it does not fit or holds a label that cannot be written (empty
    // or longer than 63); what was written stays and offset is past it.
    static bool encodeName(const std::string& name, char* buf, size_t len, size_t& offset,
                           std::map<std::string, uint16_t>& names);

    bool encode(char* buf, size_t len, size_t& offset, std::map<std::string, uint16_t>& names);
    bool encodeAsQuestion(char* buf, size_t len, size_t& offset, std::map<std::string, uint16_t>& names);

    uint16_t getType() const;
    uint16_t getClass() const;
    uint32_t getTTL() const;
    void setType(rrtype type);
    void setTTL(uint32_t ttl);

    std::string name;
    std::vector<uint8_t> rdata;
    std::string rname;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;

private:
    void init(const std::string& n, rrtype t, rrclass c, uint32_t tl);
    void checkRname();
};

// One DNS message: the 12-byte header and the four record sections.
class MdnsMessage {
public:
    enum rrrole {
        QUESTION = 1,
        ANSWER = 2,
        AUTHORITY = 3,
        ADDITIONAL = 4,
    };

    static constexpr size_t kHeaderSize = 12;
    static constexpr uint16_t kOpcodeMask = 0x7800;

    MdnsMessage();
    // Parses a message; records after the first one that does not fit are dropped.
    MdnsMessage(const char* data, size_t len);
    virtual ~MdnsMessage();
    MdnsMessage(const MdnsMessage&) = delete;
    MdnsMessage& operator=(const MdnsMessage&) = delete;

    // Append a counted reference to the list of role; false for an unknown role.
    bool assign(MdnsResourceRecord* record, rrrole role);
    bool attach(MdnsResourceRecord* record, rrrole role);

    // Writes the whole message at offset (compression pointers are relative to
    // the message start). False when it does not fit.
    bool encode(char* buf, size_t len, size_t& offset);
    // Writes as many records as fit, continuing where the previous call stopped;
    // truncated tells whether records are left for another call.
    bool encode(char* buf, size_t len, size_t& offset, bool& truncated);

    uint16_t getId() const;
    uint16_t getFlags() const;
    void setId(uint16_t id);
    void setFlags(uint16_t flags);
    bool isQuery() const;
    bool isResponse() const;

    std::list<CountedPtr<MdnsResourceRecord>> questions;
    std::list<CountedPtr<MdnsResourceRecord>> answers;
    std::list<CountedPtr<MdnsResourceRecord>> authorities;
    std::list<CountedPtr<MdnsResourceRecord>> additionals;

private:
    std::list<CountedPtr<MdnsResourceRecord>>* section(int role);
    void writeHeader(char* at, const uint16_t counts[4]);

    uint8_t m_header[kHeaderSize];
    uint32_t m_progress[4];
};

// Records indexed by uuid, host name and record name; every operation takes the lock.
class MdnsResourceRecordCache {
public:
    typedef std::list<CountedPtr<MdnsResourceRecord>> RecordList;

    MdnsResourceRecordCache();
    virtual ~MdnsResourceRecordCache();

    bool assign(MdnsResourceRecord* record, const std::string& uuid, const std::string& hostname,
                const std::string& recordName);
    bool attach(MdnsResourceRecord* record, const std::string& uuid, const std::string& hostname,
                const std::string& recordName);
    bool remove(MdnsResourceRecord* record);

    bool findByHostname(RecordList& out, const std::string& key);
    bool findByRecordName(RecordList& out, const std::string& key);
    bool findByUuid(RecordList& out, const std::string& key);
    // Records of that name whose type matches (any type for RR_ANY).
    bool findByNameAndType(RecordList& out, const std::string& name, MdnsResourceRecord::rrtype type);

private:
    typedef std::map<std::string, RecordList> Index;
    bool find(Index& index, RecordList& out, const std::string& key);

    Mutex m_lock;
    Index m_byHostname;
    Index m_byRecordName;
    Index m_byUuid;
};
