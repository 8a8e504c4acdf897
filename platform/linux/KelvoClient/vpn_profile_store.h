// The application's saved VPN profiles: one JSON file in the user's config folder, replaced whole
// and atomically on every change. A file that cannot be read or parsed is never overwritten.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "linux/platform_error.h"
#include "tunnel_provider_profile.h"

class IProfileStore {
public:
    using LoadAllCompletion =
        std::function<void(std::optional<std::vector<TunnelProfile>> profiles, std::optional<PlatformError> error)>;
    using Completion = std::function<void(std::optional<PlatformError> error)>;

    virtual ~IProfileStore() = default;
    // Every saved profile in file order; no list and an error when the file cannot be read.
    virtual void loadAll(LoadAllCompletion completion) = 0;
    // Adds the profile or replaces the saved one with its identifier (a new one is given an
    // identifier before the completion runs).
    virtual void save(TunnelProfile& profile, Completion completion) = 0;
    // Reads the saved state of the profile into it.
    virtual void load(TunnelProfile& profile, Completion completion) = 0;
    virtual void remove(const TunnelProfile& profile, Completion completion) = 0;
};

class VPNProfileStore : public IProfileStore {
public:
    static constexpr const char* kErrorDomain = "NEVPNErrorDomain";
    enum Code { kConfigurationReadWriteFailed = 5, kConfigurationUnknown = 6 };

    // The store's file in the application's config folder.
    static std::string defaultPath();
    explicit VPNProfileStore(std::string path = defaultPath());

    void loadAll(LoadAllCompletion completion) override;
    void save(TunnelProfile& profile, Completion completion) override;
    void load(TunnelProfile& profile, Completion completion) override;
    void remove(const TunnelProfile& profile, Completion completion) override;

    const std::string& path() const { return path_; }

private:
    // The stored entries (raw, so entries this version cannot read are kept on rewrite).
    bool readEntries(Json::Value& entries, PlatformError& error) const;
    bool writeEntries(const Json::Value& entries, PlatformError& error) const;

    std::string path_;
};
