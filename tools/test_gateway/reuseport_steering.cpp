/*
 * Steers datagrams within an SO_REUSEPORT group with an eBPF socket-filter program. The program
 * reads the UDP source port and looks it up in an array map that the gateway fills through steer
 * and release. attach creates the map, loads the program and attaches it; before attach succeeds,
 * set returns false, so steer and release do nothing. The destructor closes the program and map
 * descriptors that attach kept.
 */
#include "tools/test_gateway/reuseport_steering.h"

#include <linux/bpf.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The raw bpf system call, given the whole attribute union and its size.
long bpf(int cmd, bpf_attr& attr) { return ::syscall(__NR_bpf, cmd, &attr, sizeof(attr)); }

// Builds one instruction. The register numbers are masked to their 4-bit fields.
bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

}  // namespace

ReuseportSteering::~ReuseportSteering() {
    if (prog_ >= 0) ::close(prog_);
    if (map_ >= 0) ::close(map_);
}

bool ReuseportSteering::attach(int fd, std::string& why) {
    // Table: NAT port -> socket index + 1 (0: by hash).
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = 4;
    attr.value_size = 4;
    // One entry per 16-bit port. Array map entries start at zero, so every port starts out "by
    // hash".
    attr.max_entries = 65536;
    const int map = static_cast<int>(bpf(BPF_MAP_CREATE, attr));
    if (map < 0) {
        why = std::string("bpf map: ") + std::strerror(errno);
        return false;
    }
    // The program runs with the data at the UDP payload; the source port is read from the IPv4
    // header's end (the agent sends no options). Returns an index past the group for "by hash".
    const bpf_insn program[] = {
        insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0),                    // r6 = skb
        insn(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, SKF_NET_OFF + 20),       // r0 = source port
        insn(BPF_STX | BPF_MEM | BPF_W, 10, 0, -4, 0),                   // key on the stack
        insn(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, map),   // r1 = table
        insn(0, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),                  // r2 = &key
        insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3, 0),                     // no entry: by hash
        insn(BPF_LDX | BPF_MEM | BPF_W, 0, 0, 0, 0),                     // r0 = index + 1
        insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, -1),                  // 0 - 1: past the group
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1),
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    // A socket filter that calls map helpers must declare a GPL-compatible license to pass
    // loading.
    static const char license[] = "GPL";
    char log[4096] = {};
    attr = bpf_attr{};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<uint64_t>(program);
    attr.insn_cnt = sizeof(program) / sizeof(program[0]);
    attr.license = reinterpret_cast<uint64_t>(license);
    attr.log_buf = reinterpret_cast<uint64_t>(log);
    attr.log_size = sizeof(log);
    // The verifier writes its log into log, which goes into why when loading fails.
    attr.log_level = 1;
    const int prog = static_cast<int>(bpf(BPF_PROG_LOAD, attr));
    if (prog < 0) {
        why = std::string("bpf program: ") + std::strerror(errno) + " " + log;
        ::close(map);
        return false;
    }
    // Attaching through one socket sets the program for its whole reuseport group.
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &prog, sizeof(prog)) != 0) {
        why = std::string("SO_ATTACH_REUSEPORT_EBPF: ") + std::strerror(errno);
        ::close(prog);
        ::close(map);
        return false;
    }
    // The descriptors are kept only after every step has succeeded. Each failure path closes what
    // it had created.
    map_ = map;
    prog_ = prog;
    return true;
}

bool ReuseportSteering::set(uint16_t port, uint32_t value) {
    if (map_ < 0) return false;
    // The port is widened to 32 bits to match the map's key size of 4.
    uint32_t key = port;
    bpf_attr attr{};
    attr.map_fd = static_cast<uint32_t>(map_);
    attr.key = reinterpret_cast<uint64_t>(&key);
    attr.value = reinterpret_cast<uint64_t>(&value);
    // BPF_ANY writes the entry whether or not it was set before.
    attr.flags = BPF_ANY;
    return bpf(BPF_MAP_UPDATE_ELEM, attr) == 0;
}

// Stores index + 1 because 0 means "by hash". Example: index 0 is stored as 1, and the program
// subtracts 1 to select socket 0.
bool ReuseportSteering::steer(uint16_t port, unsigned index) { return set(port, index + 1); }

// Array map entries cannot be deleted, so 0 is written instead, which the program turns into an
// index past the group.
void ReuseportSteering::release(uint16_t port) { set(port, 0); }
