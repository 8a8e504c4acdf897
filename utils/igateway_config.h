// String-keyed configuration store shared by the agent and the application.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gateway_class_object.h"
#include "utils/exception.h"
#include "utils/tjson.h"

class IGatewayConfig : public GatewayClassObjectNoRefCount {
public:
    T_EXCEPTION_CLASS(Exception);

    // Kept by the store; nothing consults it. The factory uses 1 for its flag true, 3 otherwise.
    using ConfigMode = int32_t;
    static constexpr ConfigMode CONFIG_MODE_1 = 1;
    static constexpr ConfigMode CONFIG_MODE_3 = 3;

    ~IGatewayConfig() override {}

    // The text under the key; throws Exception "Key not found" when there is none.
    virtual void getValue(const char* key, std::string& out) = 0;
    // Stores the text and saves the file (a failed save is not reported).
    virtual void setValue(const char* key, const char* value) = 0;
    // Removes the entry and saves.
    virtual void deleteValue(const char* key) = 0;
    // Replaces out with a view of the sub-key name under this view.
    virtual void openSubkey(const char* name, std::shared_ptr<IGatewayConfig>& out) = 0;
    // Fills j with the known keys that the store holds, and returns it.
    virtual T::JsonWrapper& toJson(T::JsonWrapper& j) = 0;
};
