// The configuration store over the shared configuration plist: root and sub-key views that all
// share the process-wide PlistReader.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "utils/igateway_config.h"
#include "utils/tjson.h"

class GatewayConfig : public IGatewayConfig {
public:
    // Root view: (re)loads the configuration file into the process-wide dictionary.
    explicit GatewayConfig(IGatewayConfig::ConfigMode mode);
    // Sub-key view: keys are read under parent's prefix + "." + subkey. Throws
    // Exception "Must provide sub key name" for a null subkey. Does not reload the file.
    GatewayConfig(const GatewayConfig& parent, const char* subkey);
    ~GatewayConfig() override;

    // A key containing "." is read as a path through nested dictionaries.
    void getValue(const char* key, std::string& out) override;
    // Written as ONE top-level entry named by the whole composed key, dots included.
    void setValue(const char* key, const char* value) override;
    void deleteValue(const char* key) override;
    void openSubkey(const char* name, std::shared_ptr<IGatewayConfig>& out) override;
    T::JsonWrapper& toJson(T::JsonWrapper& j) override;

    IGatewayConfig::ConfigMode getConfigMode() const { return configMode; }
    // Empty for a root view.
    std::string getPrefix() const { return prefix.value_or(""); }

private:
    std::string composeKey(const char* key) const;

    std::optional<std::string> prefix;
    IGatewayConfig::ConfigMode configMode;
};

// The two halves of toJson: the template of known keys, and filling it from a store.
void loadKeys(T::JsonWrapper& j);
void recFill(T::JsonWrapper& j, IGatewayConfig* config);
