/*
 * Forwards the provider's requests to the host currently set, loading host_ once per call so the
 * pointer checked is the pointer used. Without a host, packetFlow is null, settings complete with
 * an error, cancel does nothing, and reasserting is still stored locally.
 */
#include "platform/linux/system/provider_base.h"

std::shared_ptr<IPacketFlow> TunnelProviderBase::packetFlow() const {
    IProviderHost* host = host_.load();
    return host ? host->packetFlow() : nullptr;
}

void TunnelProviderBase::setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                                  ProviderCompletion completion) {
    IProviderHost* host = host_.load();
    if (host == nullptr) {
        if (completion) completion(ProviderError{"com.velmora.skyvane.tunnel", 1, {{"reason", "no host"}}});
        return;
    }
    host->setTunnelNetworkSettings(std::move(settings), std::move(completion));
}

void TunnelProviderBase::setReasserting(bool reasserting) {
    reasserting_.store(reasserting);
    if (IProviderHost* host = host_.load()) host->setReasserting(reasserting);
}

void TunnelProviderBase::cancelTunnelWithError(const std::optional<ProviderError>& error) {
    if (IProviderHost* host = host_.load()) host->cancelTunnelWithError(error);
}
