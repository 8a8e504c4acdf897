// labels: app desktop
// desktop-env: --account-service
// The account service's real documents through the HTTPS layer: they decode, survive the
// secret store's round trip, and the service's broken answers each fail with their error,
// leaving nothing stored.
#include "account_documents.h"
#include "linux/keychain_secret_store.h"
#include "linux/network_https_client.h"

#include "tests/support/account_service_client.h"
#include "tests/support/qt_test_app.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <optional>

using namespace KelvoClient;

namespace {

// Everything here is real: an HTTPS client, the test account service client built on it, and the
// keyring-backed secret store.
class AccountDocumentsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtTestApp();
        // The test skips unless the environment script started the account service and exported
        // its URL.
        if (!desktopEnv("VELMORA_ACCOUNT_URL")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --account-service";
        // base_ is set only after the skip check passes, so an empty base_ in TearDown means
        // nothing ran and nothing was stored.
        base_ = service_.base();
    }
    void TearDown() override {
        if (base_.isEmpty()) return;
        // Both items are removed after every test. Otherwise the broken-answer test's final check
        // that nothing is stored would see items left by the other test.
        store_.remove(SecretItems::kDiscoveryResponse);
        store_.remove(SecretItems::kConfigData);
    }

    // The body of a 200 answer.
    QByteArray body(const QString& path, const HttpHeaders& headers = {}) {
        HttpsRequest request = service_.request(path);
        request.headers = headers;
        // send returns either a response or an HttpsError. On an error the test records a failure
        // and returns an empty body, which the caller's decode then rejects as well.
        HttpsResult r = service_.send(request);
        if (auto* e = std::get_if<HttpsError>(&r)) {
            ADD_FAILURE() << e->what();
            return {};
        }
        EXPECT_EQ(std::get<HttpsResponse>(r).status, 200);
        return std::get<HttpsResponse>(r).body;
    }

    // The paths come from the test service client, so they always match the URLs the service
    // advertises in its discovery document.
    static constexpr const char* kDiscovery = AccountServiceClient::kDiscoveryPath;
    static constexpr const char* kConfigs = AccountServiceClient::kConfigsPath;
    NetworkHttpsClient client_;
    AccountServiceClient service_{client_};
    KeychainSecretStore store_;
    QString base_;
};

}  // namespace

// The expected URLs are built from the service's base address, because the discovery document is
// served by the running test service.
TEST_F(AccountDocumentsServiceTest, RealDocumentsDecodeAndSurviveTheStore) {
    const DiscoveryResponse d = DiscoveryResponse::decode(body(kDiscovery));
    EXPECT_EQ(d.issuer, base_ + "/oauth");
    EXPECT_EQ(d.travo_configs, base_ + kConfigs);
    EXPECT_TRUE(d.logout_endpoint.startsWith(base_));
    store_.save(SecretItems::kDiscoveryResponse, d.encode());
    // read gives an optional; value_or("") turns a missing item into a decode failure instead of
    // an empty-optional access.
    EXPECT_EQ(DiscoveryResponse::decode(store_.read(SecretItems::kDiscoveryResponse).value_or("")), d);

    // The configuration endpoint needs the bearer header from the service client, while discovery
    // is fetched without one.
    const ConfigData c = ConfigData::decode(body(kConfigs, service_.bearer()));
    EXPECT_EQ(c.data.attributes.kelvo_ip, QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_GATEWAY_IP")));
    EXPECT_TRUE(c.data.attributes.fpm_public_key.startsWith("-----BEGIN PUBLIC KEY-----"));
    store_.save(SecretItems::kConfigData, c.encode());
    EXPECT_EQ(ConfigData::decode(store_.read(SecretItems::kConfigData).value_or("")), c);
}

// Each case arms a fault, fetches one document and decodes it. The DecodingError must carry the
// expected kind, coding path and key, so the same checks apply to answers from the real service as
// to hand-edited ones.
TEST_F(AccountDocumentsServiceTest, BrokenAnswersFailWithTheirErrorAndNothingIsStored) {
    const HttpHeaders auth = service_.bearer();
    const struct {
        const char* fault;
        bool config;
        DecodingError::Kind kind;
        QStringList path;
        const char* key;
    } cases[] = {
        {"missing-field:1", false, DecodingError::Kind::keyNotFound, {}, "logout_endpoint"},
        {"missing-field:1", true, DecodingError::Kind::keyNotFound, {"data", "attributes"}, "fpm_public_key"},
        {"broken-json:1", false, DecodingError::Kind::dataCorrupted, {}, ""},
        {"broken-json:1", true, DecodingError::Kind::dataCorrupted, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.config ? " config" : " discovery"));
        // fault returns true only if the service accepted the fault name; otherwise the case would
        // test a healthy answer.
        ASSERT_TRUE(service_.fault(c.fault));
        const QByteArray json = body(c.config ? kConfigs : kDiscovery, c.config ? auth : HttpHeaders{});
        try {
            // Decoding happens inside save's argument, so a throw skips the save. That is why the
            // store must still be empty at the end.
            if (c.config) store_.save(SecretItems::kConfigData, ConfigData::decode(json).encode());
            else store_.save(SecretItems::kDiscoveryResponse, DiscoveryResponse::decode(json).encode());
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.codingPath(), c.path);
            EXPECT_EQ(e.key(), c.key);
        }
    }
    // A huge body never reaches the decoder.
    ASSERT_TRUE(service_.fault("huge-body:1"));
    HttpsResult huge = service_.send(service_.request(kDiscovery));
    ASSERT_TRUE(std::holds_alternative<HttpsError>(huge));
    EXPECT_EQ(std::get<HttpsError>(huge).kind(), HttpsError::Kind::BodyTooLarge);

    // After every refused case, neither item may exist in the keyring.
    EXPECT_EQ(store_.read(SecretItems::kDiscoveryResponse), std::nullopt);
    EXPECT_EQ(store_.read(SecretItems::kConfigData), std::nullopt);
}
