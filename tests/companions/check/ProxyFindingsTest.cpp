#include "companions/check/ProxyFindings.h"

#include <gtest/gtest.h>

namespace kolvan::check {
namespace {

std::string proxyFor(const std::string& address, const Environment& environment) {
    const auto chosen = chooseProxy(parseEndpoint(address), environment);
    return chosen ? chosen->variable + "=" + chosen->address : "none";
}

constexpr char kPlain[] = "http://server.example.com:8080";
constexpr char kEncrypted[] = "https://server.example.com:8443";

TEST(ProxyFindingsTest, EmptyEnvironmentHasNoProxy) {
    EXPECT_EQ("none", proxyFor(kPlain, {}));
    EXPECT_EQ("none", proxyFor(kEncrypted, {{"https_proxy", ""}}));
}

TEST(ProxyFindingsTest, PlainHttpObeysTheLowerCaseVariableOnly) {
    EXPECT_EQ("http_proxy=p:1", proxyFor(kPlain, {{"http_proxy", "p:1"}, {"HTTP_PROXY", "q:1"}}));
    EXPECT_EQ("none", proxyFor(kPlain, {{"HTTP_PROXY", "q:1"}}));
}

TEST(ProxyFindingsTest, EncryptedHttpObeysBoth) {
    EXPECT_EQ("HTTPS_PROXY=q:1", proxyFor(kEncrypted, {{"HTTPS_PROXY", "q:1"}}));
    EXPECT_EQ("none", proxyFor(kEncrypted, {{"http_proxy", "p:1"}}));
}

TEST(ProxyFindingsTest, OneForAllIsTheLastChoice) {
    EXPECT_EQ("all_proxy=a:1", proxyFor(kPlain, {{"all_proxy", "a:1"}}));
    EXPECT_EQ("http_proxy=p:1", proxyFor(kPlain, {{"all_proxy", "a:1"}, {"http_proxy", "p:1"}}));
}

TEST(ProxyFindingsTest, ExemptHostsAreReachedDirectly) {
    for (const char* exempt : {"*", "server.example.com", "other, .example.com", "EXAMPLE.COM"}) {
        EXPECT_EQ("none", proxyFor(kPlain, {{"http_proxy", "p:1"}, {"no_proxy", exempt}}))
            << exempt;
    }
    EXPECT_EQ("http_proxy=p:1",
              proxyFor(kPlain, {{"http_proxy", "p:1"}, {"no_proxy", "ver.example.com"}}));
}

TEST(ProxyFindingsTest, CredentialsOfTheProxyAreNotShown) {
    const Findings findings =
        examineProxy(parseEndpoint(kPlain), {{"http_proxy", "http://user:secret@proxy:3128"}});

    ASSERT_EQ(1U, findings.size());
    EXPECT_EQ(
        "Requests to server.example.com go through the proxy http://proxy:3128, and what the "
        "proxy answers counts as the server's answer.",
        findings[0].text);
}

TEST(ProxyFindingsTest, VariableThatDoesNothingIsTold) {
    const Findings findings = examineProxy(parseEndpoint(kPlain), {{"HTTP_PROXY", "proxy:3128"}});

    ASSERT_EQ(1U, findings.size());
    EXPECT_EQ("HTTP_PROXY", findings[0].place.subject);
    EXPECT_EQ(Severity::Warning, findings[0].severity);
}

}  // namespace
}  // namespace kolvan::check
