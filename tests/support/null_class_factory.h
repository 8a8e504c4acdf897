// A class factory that makes nothing, for tests and fuzz targets whose code under test only
// needs a factory to exist.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gateway_class_object.h"

class NullClassFactory : public IGatewayClassFactory {
public:
    bool CreateObject(std::shared_ptr<IRouteManager>&) override { return false; }
    bool CreateObject(std::shared_ptr<IPlatformInformation>&) override { return false; }
    bool CreateObject(std::shared_ptr<IIpcServer>&, uint16_t, std::string) override { return false; }
    bool CreateObject(std::shared_ptr<IGatewayConfig>&, bool) override { return false; }
    void reset() override {}
};
