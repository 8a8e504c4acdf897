// labels: app desktop
// desktop-env: --account-service --no-keyring
// The HTTPS layer against the test account service, whose authority only this environment
// trusts: answers of every status, and the errors of an untrusted certificate, a non-https URL,
// a time-out, an oversized body and a refused connection; redirects are answers, not followed.
#include "linux/network_https_client.h"

#include "tests/support/account_service_client.h"
#include "tests/support/qt_test_app.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <optional>

using namespace KelvoClient;

namespace {

// Each test gets a fresh client and an AccountServiceClient built on it. Both are held in
// optionals, so a test can destroy them partway through and choose the order in which they go.
class NetworkHttpsClientTest : public ::testing::Test {
protected:
    // The test is skipped without the account-service environment. The client is emplaced first
    // because the helper is built from it. base_ keeps the service's base URL for requests that a
    // test builds by hand.
    void SetUp() override {
        qtTestApp();
        if (!desktopEnv("VELMORA_ACCOUNT_URL")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --account-service";
        client_.emplace();
        service_.emplace(*client_);
        base_ = service_->base();
    }

    // The helper reports through calls how many times the completion ran, and -1 means it ran
    // inside send itself. Any count but 1 is recorded as a failure, but the result is still
    // returned so the caller's checks go on.
    HttpsResult send(HttpsRequest request) {
        int calls = 0;
        HttpsResult result = service_->send(std::move(request), &calls);
        EXPECT_EQ(calls, 1) << "completion called inside send (-1) or not exactly once";
        return result;
    }

    // An HttpsError is reported as a failure and an empty HttpsResponse comes back, so the
    // caller's status checks fail as well instead of std::get throwing.
    HttpsResponse ok(HttpsRequest request) {
        HttpsResult r = send(std::move(request));
        if (auto* e = std::get_if<HttpsError>(&r)) ADD_FAILURE() << e->what();
        return std::holds_alternative<HttpsResponse>(r) ? std::get<HttpsResponse>(r) : HttpsResponse{};
    }

    // This is the reverse of ok. An answer is recorded as a failure with its status, and Transport
    // is returned so that the caller's comparison can still run.
    HttpsError::Kind failure(HttpsRequest request) {
        HttpsResult r = send(std::move(request));
        if (auto* e = std::get_if<HttpsError>(&r)) return e->kind();
        ADD_FAILURE() << "answered with status " << std::get<HttpsResponse>(r).status;
        return HttpsError::Kind::Transport;
    }

    // A fatal failure inside fault returns only from this helper, not from the test that called
    // it.
    HttpsRequest get(const QString& path) { return service_->request(path); }
    void fault(const char* setting) { ASSERT_TRUE(service_->fault(setting)); }

    static constexpr const char* kDiscovery = AccountServiceClient::kDiscoveryPath;
    QString base_;
    // Members are destroyed in reverse order, so service_ goes before client_.
    // PendingRequestEndsOnceWhenTheClientGoes resets them in that same order.
    std::optional<NetworkHttpsClient> client_;
    std::optional<AccountServiceClient> service_;
};

}  // namespace

// The environment's CA must be the only system authority, so any answer shows the client verified
// the server against it. The discovery path must then answer 200 with a JSON object that holds
// travo_configs.
TEST_F(NetworkHttpsClientTest, TrustsOnlyTheEnvironmentsAuthority) {
    const auto testCa = QSslCertificate::fromPath(QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_CA")));
    ASSERT_EQ(testCa.size(), 1);
    const auto authorities = QSslConfiguration::systemCaCertificates();
    ASSERT_FALSE(authorities.isEmpty());
    for (const QSslCertificate& ca : authorities) EXPECT_EQ(ca, testCa.first());

    const HttpsResponse r = ok(get(kDiscovery));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("content-type").startsWith("application/json"));
    EXPECT_TRUE(QJsonDocument::fromJson(r.body).object().contains("travo_configs"));

    HttpsRequest untrusted = get(kDiscovery);
    untrusted.url = QUrl(QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_UNTRUSTED_URL")) + kDiscovery);
    // The same path on a server whose certificate this environment does not trust must fail during
    // TLS.
    EXPECT_EQ(failure(untrusted), HttpsError::Kind::TlsFailure);

    // The certificate names accounts.velmora.test and 127.0.0.1, not this name.
    HttpsRequest wrongName = get(kDiscovery);
    wrongName.url.setHost("localhost.localdomain");
    const HttpsError::Kind k = failure(wrongName);
    // Both kinds are accepted here: the request only has to end in an error, not an answer.
    EXPECT_TRUE(k == HttpsError::Kind::TlsFailure || k == HttpsError::Kind::Transport);
}

TEST_F(NetworkHttpsClientTest, StatusesAreAnswersAndHeadersAndBodiesGoOut) {
    // Statuses of 400 and above still arrive as answers through ok, not as errors.
    EXPECT_EQ(ok(get("/api/v1/kelvo/network_aliases/nobody/.well-known/oauth-authorization-server")).status, 404);
    EXPECT_EQ(ok(get("/api/v1/kelvo/travo_configs")).status, 401);

    // A bearer-authorised download with an extra Accept header gets the config. Its kelvo_ip must
    // equal the gateway IP of this environment.
    HttpsRequest download = get(AccountServiceClient::kConfigsPath);
    download.headers = service_->bearer();
    download.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    const HttpsResponse config = ok(download);
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(config.body)["data"]["attributes"]["kelvo_ip"].toString(),
              QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_GATEWAY_IP")));

    // This POST is built from base_ instead of get, so the test sets the method, headers and body
    // itself. The same request with another client_id must get 400, which shows the server reads
    // the body.
    HttpsRequest logout;
    logout.method = "POST";
    logout.url = QUrl(base_ + "/api/v1/kelvo/logout");
    logout.headers = {{"Content-Type", "application/x-www-form-urlencoded\xE2\x80\x8B"}};
    logout.body = "client_id=" + QByteArray(desktopEnv("VELMORA_ACCOUNT_CLIENT_ID")) + "&token=unknown";
    EXPECT_EQ(ok(logout).status, 200);
    logout.body = "client_id=someone-else&token=unknown";
    EXPECT_EQ(ok(logout).status, 400);
}

TEST_F(NetworkHttpsClientTest, RedirectIsReturnedNotFollowed) {
    // With redirect:1 the service answers 302. The client hands that back with its Location header
    // and does not fetch the target.
    fault("redirect:1");
    const HttpsResponse r = ok(get(kDiscovery));
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(r.header("Location").endsWith("/api/v1/kelvo/travo_configs"));
}

TEST_F(NetworkHttpsClientTest, RefusesAnythingButHttpsWithoutSending) {
    // The list covers plain http with a port, another scheme, a relative path, https with no host,
    // an empty URL and an upper-case HTTP scheme. Each must end in NotHttps.
    for (const char* url : {"http://accounts.velmora.test:8443/", "ftp://accounts.velmora.test/", "/relative/path",
                            "https:///no-host", "", "HTTP://accounts.velmora.test/"}) {
        SCOPED_TRACE(url);
        HttpsRequest r;
        r.url = QUrl(url);
        EXPECT_EQ(failure(r), HttpsError::Kind::NotHttps);
    }
}

TEST_F(NetworkHttpsClientTest, TimeOutOversizedBodyAndRefusedConnectionFail) {
    // slow:1 delays the answer past the request's 500 ms timeoutMs, so the request times out.
    fault("slow:1");
    HttpsRequest slow = get(kDiscovery);
    slow.timeoutMs = 500;
    EXPECT_EQ(failure(slow), HttpsError::Kind::TimedOut);

    fault("huge-body:1");  // several MiB, over the default cap
    EXPECT_EQ(failure(get(kDiscovery)), HttpsError::Kind::BodyTooLarge);

    // The cap applies per request. The discovery body is over 100 bytes, so that cap fails, and it
    // fits under 1 << 20 = 1,048,576 bytes, so that one gives 200.
    HttpsRequest capped = get(kDiscovery);
    capped.maxBodySize = 100;
    EXPECT_EQ(failure(capped), HttpsError::Kind::BodyTooLarge);
    capped.maxBodySize = 1 << 20;
    EXPECT_EQ(ok(capped).status, 200);

    HttpsRequest closed = get(kDiscovery);
    // Port 8445 is a port on which this test expects the connection to be refused. A refusal
    // counts as Transport, not as an answer.
    closed.url.setPort(8445);
    EXPECT_EQ(failure(closed), HttpsError::Kind::Transport);
}

TEST_F(NetworkHttpsClientTest, PendingRequestEndsOnceWhenTheClientGoes) {
    fault("slow:1");
    int calls = 0;
    std::optional<HttpsError::Kind> kind;
    client_->send(get(kDiscovery), [&](HttpsResult r) {
        ++calls;
        if (auto* e = std::get_if<HttpsError>(&r)) kind = e->kind();
    });
    // The predicate is never true, so each call just runs the event loop for 200 ms. The first
    // lets the request go out; the second lets any late completion arrive after the client is
    // gone.
    qtWaitFor([] { return false; }, 200);
    service_.reset();
    client_.reset();
    qtWaitFor([] { return false; }, 200);
    // Destroying the client with a request still pending must end that request exactly once, as
    // Cancelled.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(kind, HttpsError::Kind::Cancelled);
}

TEST_F(NetworkHttpsClientTest, SendFromAnotherThreadCompletesOnTheClientsThread) {
    std::optional<int> status;
    QThread* completedOn = nullptr;
    // send is called on a worker thread, but the completion must run on the test's thread, the one
    // that created the client in SetUp.
    QThread* worker = QThread::create([&] {
        client_->send(get(kDiscovery), [&](HttpsResult r) {
            completedOn = QThread::currentThread();
            status = std::holds_alternative<HttpsResponse>(r) ? std::get<HttpsResponse>(r).status : -1;
        });
    });
    worker->start();
    // The wait runs this thread's event loop for up to 30 s, which the completion needs before it
    // can arrive. The worker is then joined before it is deleted.
    ASSERT_TRUE(qtWaitFor([&] { return status.has_value(); }, 30000));
    worker->wait();
    delete worker;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(completedOn, QThread::currentThread());
}
