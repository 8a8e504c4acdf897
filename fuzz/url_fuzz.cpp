// URL parsing of arbitrary text: a clean refusal or a value that rebuilds, never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "utils/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Url url(text);
        (void)url.getFullyQualified(false);
        (void)url.getFullyQualifiedWithNoUserInfo();
    } catch (const Url::Exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
