// Where the tunnel control takes the agent configuration text from (the sign-in side).
#pragma once

#include <functional>
#include <optional>
#include <string>

class IKelvoConfigSource {
public:
    virtual ~IKelvoConfigSource() = default;
    // Answers once with the agent configuration JSON text, or none while it is incomplete.
    virtual void kelvoConfigString(std::function<void(std::optional<std::string>)> completion) = 0;
    // False from the start of a sign-out until a sign-in begins: no tunnel starts then.
    virtual bool tunnelMayStart() const { return true; }
};
