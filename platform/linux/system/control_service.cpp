/*
 * Maps each tunnel-control operation of a control request onto the provider host and turns the
 * host's outcome into one answer. handle checks the op and the request's fields, and either
 * replies at once (errors, wake, status) or hands the host a callback that builds the answer when
 * the host finishes. Those callbacks capture the id and a copy of reply, so they stay usable after
 * handle returns. optionsFromRequest and errorAnswer convert between request JSON and the host's
 * types.
 */
#include "platform/linux/system/control_service.h"

#include "utils/log.h"

static LogSource logger("ControlService", nullptr);

ControlService::ControlService(std::shared_ptr<ProviderHost> host) : host_(std::move(host)) {}

// Clearing options first means a missing or null "options" gives none, while an empty object gives
// a present but empty map. A member that is not text is written as compact JSON: {"mtu":1400}
// gives "1400".
bool ControlService::optionsFromRequest(const Json::Value& request, TunnelStartOptions& options,
                                        std::string& error) {
    options.reset();
    if (!request.isMember("options") || request["options"].isNull()) return true;
    const Json::Value& o = request["options"];
    if (!o.isObject()) {
        error = "options is not an object";
        return false;
    }
    std::map<std::string, std::string> map;
    Json::StreamWriterBuilder builder;
    // Empty indentation makes writeString produce one-line JSON with no line breaks.
    builder["indentation"] = "";
    for (const std::string& key : o.getMemberNames()) {
        const Json::Value& v = o[key];
        map[key] = v.isString() ? v.asString() : Json::writeString(builder, v);
    }
    options = std::move(map);
    return true;
}

// Each userInfo pair becomes a member of the info object; an empty userInfo still gives an empty
// object, not null.
Json::Value ControlService::errorAnswer(int64_t id, const ProviderError& error) {
    Json::Value info(Json::objectValue);
    for (const auto& [k, v] : error.userInfo) info[k] = v;
    return ControlProtocol::makeError(id, error.domain, error.code, info);
}

// Returns false only for an op it does not know, without calling reply, so the caller can hand
// that op elsewhere. Every other path calls reply once, either here or later from the host's
// callback.
bool ControlService::handle(const Json::Value& request, const std::string& op, int64_t id,
                            const std::shared_ptr<ControlServer::Connection>& connection,
                            const ControlServer::Reply& reply) {
    using namespace ControlProtocol;
    if (op == kOpStart) {
        TunnelStartOptions options;
        std::string error;
        if (!optionsFromRequest(request, options, error)) {
            Json::Value info(Json::objectValue);
            info["reason"] = error;
            reply(makeError(id, kErrorDomain, kBadRequest, info));
            return true;
        }
        // Nobody waits for this start any more (the application ended after sending it): a
        // tunnel started now would outlive its user's session.
        if (connection && connection->peerClosed()) {
            TLOG(logger, LL_NOTICE, "vpn.start from control peer pid " << connection->peer().pid
                                                                       << ", which has gone: not started");
            Json::Value info(Json::objectValue);
            info["reason"] = "the requester has gone";
            reply(makeError(id, kErrorDomain, kRefused, info));
            return true;
        }
        // The options carry the agent token: only their number is logged.
        TLOG(logger, LL_INFO, "vpn.start with " << (options ? std::to_string(options->size()) : std::string("no"))
                                                << " options");
        // The answer is sent when the host reports the start's outcome, which can be after handle
        // has returned.
        host_->start(options, [id, reply](const std::optional<ProviderError>& err) {
            reply(err ? errorAnswer(id, *err) : makeAnswer(id));
        });
    } else if (op == kOpStop) {
        host_->stop(TunnelStopReason::UserInitiated, [id, reply] { reply(makeAnswer(id)); });
    } else if (op == kOpMessage) {
        const Json::Value& data = request["data"];
        if (!data.isString()) {
            Json::Value info(Json::objectValue);
            info["reason"] = "data is not a text";
            reply(makeError(id, kErrorDomain, kBadRequest, info));
            return true;
        }
        host_->message(data.asString(), [id, reply](const std::optional<std::string>& response) {
            Json::Value answer = makeAnswer(id);
            // An empty response from the host is answered with a null "data" member.
            answer["data"] = response ? Json::Value(*response) : Json::Value();
            reply(answer);
        });
    } else if (op == kOpSleep) {
        host_->sleep([id, reply] { reply(makeAnswer(id)); });
    } else if (op == kOpWake) {
        // Wake has no completion callback, so it is answered as soon as the host has been told.
        host_->wake();
        reply(makeAnswer(id));
    } else if (op == kOpStatus || op == kOpSubscribe) {
        // The flag is set before the answer, so events broadcast from now on reach this
        // connection; status alone never subscribes.
        if (op == kOpSubscribe && connection) connection->subscribe();
        Json::Value answer = makeAnswer(id);
        answer["status"] = tunnelStatusName(host_->status());
        reply(answer);
    } else {
        return false;
    }
    return true;
}
