// Description of the machine the library runs on: system and version, processor, locale,
// time zone, host name, offered services, and the routing and user modes.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "gateway_class_object.h"
#include "utils/exception.h"

// An abstract description of the platform as text. The implementation's mode setters store common
// strings, so the mode getters return text, not enum values.
class IPlatformInformation : public GatewayClassObjectNoRefCount {
public:
    T_EXCEPTION_CLASS(Exception);

    // These are the values setRoutingMode and setUserMode accept; any other value makes them throw
    // Exception.
    enum RoutingModes { ROUTING_MODE_GATEWAY = 0, ROUTING_MODE_STANDALONE = 1 };
    enum UserModes { USER_MODE_HEADLESS = 0, USER_MODE_HEAD = 1 };

    // Asks whether the host offers a DNS-SD service type; out receives the service's text.
    class ServiceQuery {
    public:
        virtual ~ServiceQuery() = default;
        // Returns true when the host offers serviceType. queryServices keeps out only for the DAAP
        // type.
        virtual bool query(const std::string& serviceType, std::string& out) = 0;
    };

    ~IPlatformInformation() override = default;

    virtual const std::string& getRoutingMode() const = 0;
    virtual void setRoutingMode(RoutingModes mode) = 0;
    virtual const std::string& getUserMode() const = 0;
    virtual void setUserMode(UserModes mode) = 0;
    virtual const std::string& getOS() const = 0;
    virtual const std::string& getOsVersion() const = 0;
    virtual const std::string& getOsSKU() const = 0;
    virtual const std::string& getArch() const = 0;
    virtual const std::string& getLocale() const = 0;
    virtual const std::string& getTimezone() const = 0;
    virtual const std::string& getHostname() const = 0;
    virtual const std::list<std::string>& getCapabilities() const = 0;
    virtual const std::string& getReflectionFilePath() const = 0;
    virtual const std::map<std::string, std::string>& getServices() const = 0;
    // Not const: each call queries the virtual interface again and rewrites the returned string.
    virtual const std::string& getVirtualAdapterMAC() = 0;
    // Not const for the same reason; the text is empty when no mDNS name is advertised.
    virtual const std::string& getMdnsServiceHostName() = 0;
    virtual const std::string& getPackageName() = 0;
    virtual const std::string& getLocationStatus() = 0;
    virtual double getLatitude() = 0;
    virtual double getLongitude() = 0;
    virtual void setLatitude(double latitude) = 0;
    virtual void setLongitude(double longitude) = 0;
    virtual void setLocationStatus(std::string& status) = 0;
    // Returns true when the local GMT offset was found and timezone was rewritten from it.
    virtual bool checkTimezone() = 0;
    virtual bool allowConflictChecking() = 0;
    virtual void queryServices() = 0;
    virtual void queryHostname() = 0;
};

namespace Utils {

// The getters return references to members, which stay valid as long as the object lives.
class PlatformInformation : public IPlatformInformation {
public:
    // Takes the factory by non-const reference and hands it to setClassFactory before any query
    // runs.
    explicit PlatformInformation(std::shared_ptr<IGatewayClassFactory>& factory);
    ~PlatformInformation() override;

    const std::string& getRoutingMode() const override { return routingMode; }
    void setRoutingMode(RoutingModes mode) override;
    const std::string& getUserMode() const override { return userMode; }
    void setUserMode(UserModes mode) override;
    const std::string& getOS() const override { return os; }
    const std::string& getOsVersion() const override { return osVersion; }
    const std::string& getOsSKU() const override { return osSKU; }
    const std::string& getArch() const override { return arch; }
    const std::string& getLocale() const override { return locale; }
    const std::string& getTimezone() const override { return timezone; }
    const std::string& getHostname() const override { return hostname; }
    const std::list<std::string>& getCapabilities() const override { return capabilities; }
    const std::string& getReflectionFilePath() const override { return reflectionFilePath; }
    const std::map<std::string, std::string>& getServices() const override { return services; }
    const std::string& getVirtualAdapterMAC() override;
    const std::string& getMdnsServiceHostName() override;
    const std::string& getPackageName() override { return packageName; }
    const std::string& getLocationStatus() override { return locationStatus; }
    double getLatitude() override { return latitude; }
    double getLongitude() override { return longitude; }
    void setLatitude(double value) override { latitude = value; }
    void setLongitude(double value) override { longitude = value; }
    void setLocationStatus(std::string& status) override { locationStatus = status; }
    bool checkTimezone() override;
    bool allowConflictChecking() override { return true; }
    void queryServices() override;
    void queryHostname() override;

    const std::string& getDevice() const { return device; }

    // "UTC+05:30" for an offset east of GMT in seconds; the sign covers hours and minutes.
    static std::string formatUtcOffset(long offsetSeconds);

protected:
    // Set by queryHostname from the local host name after T::rtrim with '.'.
    std::string hostname;
    std::string routingMode;
    std::string userMode;
    std::string os;
    std::string osVersion;
    std::string osSKU;
    std::string arch;
    std::string device;
    std::string locale;
    std::string timezone;
    // The storage behind the reference getVirtualAdapterMAC returns; it is rewritten on each call.
    std::string virtualAdapterMAC;
    std::string mdnsServiceHostName;
    std::string packageName;
    std::list<std::string> capabilities;
    // Maps service type text to "true" or "false", or for DAAP to the text the query returned.
    std::map<std::string, std::string> services;
    std::string locationStatus;
    // Latitude and longitude stay 0 until setLatitude or setLongitude is called.
    double latitude = 0;
    double longitude = 0;
    // While this is empty, queryServices writes only the default values.
    std::shared_ptr<ServiceQuery> serviceQuery;
    std::string reflectionFilePath;
};

}  // namespace Utils

// The processor's model name from /proc/cpuinfo (the machine name from uname when it has none).
std::string getCPUDescription();
std::string getCPUDescription(const std::string& cpuinfoPath);
