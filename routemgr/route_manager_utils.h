// Builders that turn addresses and host texts into route records, skipping the addresses the
// route manager counts as local. They only append to the caller's list.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "routemgr/iroute_manager.h"

bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in_addr>& addresses,
                  const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes);
bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in_addr>& addresses,
                  const Ipv4Addr& gateway, IRouteManager::route_list& routes);
bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in6_addr>& addresses,
                  const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes);
bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in_addr>& v4,
                  const std::unordered_set<in6_addr>& v6, const IRouteManager::default_gateway_info& info,
                  IRouteManager::route_list& routes);

// An IPv4 literal (with an optional prefix) or every IPv4 address the host name resolves to.
bool createIpv4Route(const std::shared_ptr<IRouteManager>& manager, const std::string& host,
                     const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes);
bool createIpv6Route(const std::shared_ptr<IRouteManager>& manager, const std::string& host,
                     const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes);
// IPv6 for a text with ':', otherwise IPv4 and, when that fails, IPv6.
bool createRoute(const std::shared_ptr<IRouteManager>& manager, const std::string& host,
                 const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes);

bool createDefaultRoute(const in_addr& gateway, IRouteManager::route_list& routes);
bool createDefaultRoute(const in6_addr& gateway, IRouteManager::route_list& routes);
