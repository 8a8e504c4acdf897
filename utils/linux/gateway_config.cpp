/*
 * Reads and writes configuration values in a plist through the shared PlistReader, addressing
 * nested entries by dot-joined key paths. The root constructor loads the file once. A sub-config
 * from openSubkey copies its parent's mode and class factory, extends the key prefix and does not
 * reload. toJson fills a fixed template: null members become string values read from the store,
 * and object members are filled recursively through a subkey of the same name.
 */
#include "utils/linux/gateway_config.h"

#include "utils/constants.h"
#include "utils/linux/plist_reader.h"
#include "utils/log.h"

static LogSource logger("gateway_config", nullptr);

GatewayConfig::GatewayConfig(IGatewayConfig::ConfigMode mode) : configMode(mode) {
    // The plist path comes from the common strings table; loading happens before any value can be
    // read.
    const std::string path = getCommonString(CS_CONFIG_PLIST_PATH);
    TLOG(logger, LL_DEBUG, "GatewayConfig: plistPath: " << path);
    PlistReader::sharedReader().readFile(path);
}

GatewayConfig::GatewayConfig(const GatewayConfig& parent, const char* subkey)
    : configMode(parent.configMode) {
    if (subkey == nullptr) {
        T_THROW(IGatewayConfig::Exception, "Must provide sub key name");
    }
    // A child of a root config gets prefix "a". A child named "b" of that config gets "a.b".
    prefix = parent.prefix ? *parent.prefix + "." + subkey : std::string(subkey);
    classFactory = parent.classFactory;
}

GatewayConfig::~GatewayConfig() {}

std::string GatewayConfig::composeKey(const char* key) const {
    const std::string k = key != nullptr ? key : "";
    // With prefix "a.b", key "k" composes to "a.b.k". Without a prefix, the key is used as it
    // stands.
    return prefix ? *prefix + "." + k : k;
}

void GatewayConfig::getValue(const char* key, std::string& out) {
    if (key == nullptr) {
        T_THROW(IGatewayConfig::Exception, "Key not found");
    }
    try {
        out = PlistReader::sharedReader().valueForKey(composeKey(key));
    } catch (const PlistReaderException&) {
        T_THROW(IGatewayConfig::Exception, "Key not found");
    }
}

void GatewayConfig::setValue(const char* key, const char* value) {
    // A null key or value is logged and then rejected with the reader's exception type, not
    // IGatewayConfig::Exception.
    if (key == nullptr || value == nullptr) {
        TLOG(logger, LL_ERROR, "setValue: null key or value");
        T_THROW(PlistReaderException, "Error setting key/value %s", "null key or value");
    }
    PlistReader::sharedReader().setValueForKey(value, composeKey(key));
}

void GatewayConfig::deleteValue(const char* key) {
    if (key == nullptr) {
        T_THROW(PlistReaderException, "Error getting config : %s", "null key");
    }
    PlistReader::sharedReader().deleteValue(composeKey(key));
}

void GatewayConfig::openSubkey(const char* name, std::shared_ptr<IGatewayConfig>& out) {
    TLOG(logger, LL_DEBUG, "openSubkey: " << (name != nullptr ? name : "(null)"));
    // A null name is logged as "(null)" and then makes the sub-config constructor throw.
    out = std::make_shared<GatewayConfig>(*this, name);
}

T::JsonWrapper& GatewayConfig::toJson(T::JsonWrapper& j) {
    // The template members of j are overwritten before filling.
    loadKeys(j);
    recFill(j, this);
    return j;
}

void loadKeys(T::JsonWrapper& j) {
    Json::Value defaults(Json::objectValue);
    defaults[getCommonString(CS_JSON_AUTHENTICATION_TOKEN)] = Json::Value();
    defaults[getCommonString(CS_JSON_EMAIL)] = Json::Value();
    defaults[getCommonString(CS_JSON_INFRA_AUTH)] = Json::Value();
    defaults[getCommonString(CS_JSON_PASSWORD)] = Json::Value();
    defaults[getCommonString(CS_JSON_SYSTEM_ID)] = Json::Value();
    Json::Value networks(Json::objectValue);
    // Five null leaves under networks.default, reached through the subkeys for the networks and
    // default members.
    networks[getCommonString(CS_JSON_DEFAULT)] = defaults;

    j[getCommonString(CS_JSON_ENVIRONMENT)] = Json::Value();
    j[getCommonString(CS_JSON_HEADLESS_MODE_ENABLED)] = Json::Value();
    j[getCommonString(CS_JSON_NETWORKS)] = networks;
}

void recFill(T::JsonWrapper& j, IGatewayConfig* config) {
    for (const std::string& name : j.getMemberNames()) {
        // Null marks a leaf to read. Any other member is treated as a subkey.
        if (j[name].isNull()) {
            try {
                std::string value;
                config->getValue(name.c_str(), value);
                j[name] = value;
            } catch (const IGatewayConfig::Exception&) {
                // not stored: stays null
            }
        } else {
            std::shared_ptr<IGatewayConfig> sub;
            config->openSubkey(name.c_str(), sub);
            T::JsonWrapper child(j[name]);
            recFill(child, sub.get());
            // The filled child is written back into j under its name.
            j[name] = static_cast<const Json::Value&>(child);
        }
    }
}
