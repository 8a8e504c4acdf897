// Network namespaces for root tests: a uniquely named namespace that is deleted when the
// object goes, commands run in it with an argument vector, and code run on a thread inside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TestNetns {
public:
    // Creates "<prefix>-<pid>-<n>", first deleting ones of dead processes with the same prefix.
    // Check ok() (false when not root or `ip` fails).
    explicit TestNetns(const std::string& prefix = "vtest");
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

    // Runs `ip -n <name> args...`; true when it exits with status 0.
    bool ip(const std::vector<std::string>& args);
    // Runs fn on a new thread that has joined the namespace; false when joining failed.
    bool run(const std::function<void()>& fn);

    // Runs a program with an argument vector (no shell); returns its exit status or -1.
    static int spawn(const std::vector<std::string>& argv);
    // Why a root test cannot run here, or empty when it can.
    static std::string whyNotRunnable();

private:
    std::string name_;
    std::string error_;
    bool ok_ = false;
};
