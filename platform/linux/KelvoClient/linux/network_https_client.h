// The HTTPS layer over QNetworkAccessManager.
#pragma once

#include "https_client.h"

#include <QObject>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace KelvoClient {

class NetworkHttpsClient : public QObject, public HttpsClient {
    Q_OBJECT
public:
    explicit NetworkHttpsClient(QObject* parent = nullptr);
    // Requests still under way end with Cancelled.
    ~NetworkHttpsClient() override;

    // From another thread the request is handed to this object's thread; the client must then
    // outlive the hand-over.
    void send(HttpsRequest request, Completion done) override;

private:
    struct Pending;
    void start(HttpsRequest request, Completion done);
    void post(Completion done, HttpsResult result);
    void complete(const std::shared_ptr<Pending>& pending, HttpsResult result);

    QNetworkAccessManager* manager_;
    std::vector<std::shared_ptr<Pending>> pending_;
};

}  // namespace KelvoClient
