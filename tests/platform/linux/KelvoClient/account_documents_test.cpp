// labels: app
// Account-service documents: decoding by exact keys with the error kind and coding path of each
// broken document, encoding round trips, text form.
#include "account_documents.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <optional>

using namespace KelvoClient;
using Kind = DecodingError::Kind;

namespace {

// Besides the five record fields, the discovery document carries two members the record does not
// keep: scopes_supported and response_types_supported.
const char* kDiscovery = R"({"issuer":"https://a.test/oauth","authorization_endpoint":"https://a.test/oauth/auth",
  "token_endpoint":"https://a.test/oauth/token","logout_endpoint":"https://a.test/logout",
  "travo_configs":"https://a.test/configs","scopes_supported":["travo"],"response_types_supported":["code"]})";
// The configuration document adds an "extra" attribute and a "links" object, neither of which may
// survive decoding or encoding.
const char* kConfig = R"({"data":{"type":"travo_configs","id":"42","attributes":{"kelvo_ip":"10.0.0.1",
  "fpm_public_key":"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n","extra":1},"links":{}}})";

// The document with one member (a path of keys) replaced, or removed when `value` is empty.
QByteArray edited(const char* json, const QStringList& path, std::optional<QJsonValue> value) {
    QJsonObject root = QJsonDocument::fromJson(json).object();
    // The lambda is recursive: at the last key it sets or removes the member. Above that it edits
    // a copy of the inner object and writes the copy back, because toObject() returns a copy. For
    // {"data","attributes","kelvo_ip"}, it copies data, then copies attributes, sets kelvo_ip, and
    // writes attributes back into data and data back into root.
    std::function<void(QJsonObject&, int)> edit = [&](QJsonObject& o, int i) {
        if (i + 1 == path.size()) {
            if (value) o[path[i]] = *value; else o.remove(path[i]);
            return;
        }
        // A missing intermediate key reads as an empty object, so editing an absent path creates
        // it.
        QJsonObject inner = o[path[i]].toObject();
        edit(inner, i + 1);
        o[path[i]] = inner;
    };
    edit(root, 0);
    // Compact output keeps each edited document on one line.
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// One broken document and the DecodingError it must raise.
struct BrokenCase {
    const char* name;
    bool config;  // else discovery
    QByteArray json;
    Kind kind;
    QStringList path;
    QString key;
    // The type is given only for the null-value cases, where the error names the type that was
    // expected.
    QString type = {};  // the type due where the value is missing; empty: not checked
};

}  // namespace

TEST(AccountDocuments, DecodesRealShapesAndIgnoresExtraMembers) {
    const DiscoveryResponse d = DiscoveryResponse::decode(kDiscovery);
    EXPECT_EQ(d.issuer, "https://a.test/oauth");
    EXPECT_EQ(d.authorization_endpoint, "https://a.test/oauth/auth");
    EXPECT_EQ(d.token_endpoint, "https://a.test/oauth/token");
    EXPECT_EQ(d.logout_endpoint, "https://a.test/logout");
    EXPECT_EQ(d.travo_configs, "https://a.test/configs");

    const ConfigData c = ConfigData::decode(kConfig);
    EXPECT_EQ(c.data.type, "travo_configs");
    EXPECT_EQ(c.data.id, "42");
    EXPECT_EQ(c.data.attributes.kelvo_ip, "10.0.0.1");
    EXPECT_TRUE(c.data.attributes.fpm_public_key.startsWith("-----BEGIN PUBLIC KEY-----\n"));

    // Values are taken as they are.
    const ConfigData empty = ConfigData::decode(edited(kConfig, {"data", "attributes", "kelvo_ip"}, QJsonValue("")));
    EXPECT_EQ(empty.data.attributes.kelvo_ip, "");
    EXPECT_EQ(DiscoveryResponse::decode(edited(kDiscovery, {"issuer"}, QJsonValue(" not a url "))).issuer,
              " not a url ");
}

TEST(AccountDocuments, BrokenDocumentsFailWithKindAndPath) {
    // A padding member of kMaxDocumentSize 'x' characters is inserted right after the opening
    // brace. That pushes the document past the limit, so it is refused as dataCorrupted instead of
    // having the unknown member ignored.
    QByteArray huge = QByteArray(kDiscovery);
    huge.insert(1, "\"padding\":\"" + QByteArray(kMaxDocumentSize, 'x') + "\",");
    // Two required keys are removed. The error names token_endpoint, the earlier of the two in the
    // document.
    QByteArray bothMissing = edited(edited(kDiscovery, {"token_endpoint"}, std::nullopt), {"travo_configs"}, std::nullopt);
    QByteArray wrongCase = edited(kDiscovery, {"logout_endpoint"}, std::nullopt);
    // logout_endpoint moves to a key that differs only in case. Key lookup is exact, so the
    // document counts as missing logout_endpoint.
    wrongCase = edited(wrongCase, {"Logout_Endpoint"}, QJsonValue("https://a.test/logout"));

    // The pattern across cases: a missing key gives keyNotFound, with the path of the enclosing
    // object and the key named. A null value gives valueNotFound, with the key added to the path
    // and the expected type. A wrong type gives typeMismatch, with the key in the path. A root
    // that is not an object gives typeMismatch with an empty path. Text that does not parse gives
    // dataCorrupted.
    const BrokenCase cases[] = {
        {"missing logout_endpoint", false, edited(kDiscovery, {"logout_endpoint"}, std::nullopt), Kind::keyNotFound, {}, "logout_endpoint"},
        {"first missing key reported", false, bothMissing, Kind::keyNotFound, {}, "token_endpoint"},
        {"key differing in case", false, wrongCase, Kind::keyNotFound, {}, "logout_endpoint"},
        {"null text", false, edited(kDiscovery, {"issuer"}, QJsonValue(QJsonValue::Null)), Kind::valueNotFound, {"issuer"}, "issuer", "String"},
        {"number for text", false, edited(kDiscovery, {"issuer"}, QJsonValue(3)), Kind::typeMismatch, {"issuer"}, "issuer"},
        {"root array", false, "[1,2]", Kind::typeMismatch, {}, ""},
        {"root scalar", false, "\"text\"", Kind::typeMismatch, {}, ""},
        {"not JSON", false, "<html>oops</html>", Kind::dataCorrupted, {}, ""},
        {"truncated", false, QByteArray(kDiscovery).left(40), Kind::dataCorrupted, {}, ""},
        {"empty body", false, "", Kind::dataCorrupted, {}, ""},
        {"huge body", false, huge, Kind::dataCorrupted, {}, ""},
        {"data null", true, edited(kConfig, {"data"}, QJsonValue(QJsonValue::Null)), Kind::valueNotFound, {"data"}, "data", "ConfigResponse"},
        {"attributes null", true, edited(kConfig, {"data", "attributes"}, QJsonValue(QJsonValue::Null)), Kind::valueNotFound, {"data", "attributes"}, "attributes", "ConfigAttributes"},
        {"attributes array", true, edited(kConfig, {"data", "attributes"}, QJsonArray{1}), Kind::typeMismatch, {"data", "attributes"}, "attributes"},
        {"id number", true, edited(kConfig, {"data", "id"}, QJsonValue(42)), Kind::typeMismatch, {"data", "id"}, "id"},
        {"missing fpm_public_key", true, edited(kConfig, {"data", "attributes", "fpm_public_key"}, std::nullopt), Kind::keyNotFound, {"data", "attributes"}, "fpm_public_key"},
        {"boolean type", true, edited(kConfig, {"data", "type"}, QJsonValue(true)), Kind::typeMismatch, {"data", "type"}, "type"},
        {"missing data", true, "{\"Data\":{}}", Kind::keyNotFound, {}, "data"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            if (c.config) ConfigData::decode(c.json); else DiscoveryResponse::decode(c.json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            // Kinds are compared through kindName, so a mismatch prints readable names instead of
            // enum numbers.
            EXPECT_EQ(DecodingError::kindName(e.kind()), DecodingError::kindName(c.kind));
            EXPECT_EQ(e.codingPath(), c.path);
            EXPECT_EQ(e.key(), c.key);
            // The expected type is checked only for cases that set one.
            if (!c.type.isEmpty()) EXPECT_EQ(e.expectedType(), c.type);
            EXPECT_FALSE(e.debugDescription().isEmpty());
        }
    }
}

TEST(AccountDocuments, EncodingRoundTripsAndKeepsOnlyTheRecord) {
    const DiscoveryResponse d = DiscoveryResponse::decode(kDiscovery);
    const QByteArray stored = d.encode();
    EXPECT_EQ(DiscoveryResponse::decode(stored), d);
    // Encoding writes only the record's own fields, so a stored discovery has exactly five keys
    // and none of the extra members.
    EXPECT_FALSE(stored.contains("scopes_supported"));
    EXPECT_FALSE(stored.contains('\n'));  // compact
    EXPECT_EQ(QJsonDocument::fromJson(stored).object().keys().size(), 5);

    const ConfigData c = ConfigData::decode(kConfig);
    const QByteArray storedConfig = c.encode();
    EXPECT_EQ(ConfigData::decode(storedConfig), c);
    EXPECT_FALSE(storedConfig.contains("extra"));
    EXPECT_FALSE(storedConfig.contains("links"));

    // A default ConfigData with quotes, a backslash and a non-ASCII letter in id checks that
    // escaping in encode and decode match.
    ConfigData odd;
    odd.data.id = "\"quoted\" \\ \u00e9";
    EXPECT_EQ(ConfigData::decode(odd.encode()), odd);
}

// The text form nests the inner records with the KelvoClient. prefix and escapes newlines and
// quotes inside values. A "%1" value stays literal, so values are not run through any argument
// substitution.
TEST(AccountDocuments, TextForm) {
    ConfigData c;
    // The brace order is type, id, then attributes as kelvo_ip and fpm_public_key.
    c.data = {"travo_configs", "7", {"10.0.0.1", "A\nB\"C"}};
    EXPECT_EQ(c.description(),
              "ConfigData(data: KelvoClient.ConfigResponse(type: \"travo_configs\", id: \"7\", attributes: "
              "KelvoClient.ConfigAttributes(kelvo_ip: \"10.0.0.1\", fpm_public_key: \"A\\nB\\\"C\")))");
    const DiscoveryResponse d{"i", "a", "t", "l", "%1"};
    EXPECT_EQ(d.description(), "DiscoveryResponse(issuer: \"i\", authorization_endpoint: \"a\", token_endpoint: \"t\", "
                               "logout_endpoint: \"l\", travo_configs: \"%1\")");
}
