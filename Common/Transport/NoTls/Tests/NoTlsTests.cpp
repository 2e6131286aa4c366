// A Windows build without the TLS library: a transport configured for TLS refuses to start,
// saying why, and plain transports are unaffected.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "LoopbackSupport.h"
#include "NetworkTransportImpl.h"

namespace brondal {
namespace {

TEST(NoTls, ACertificateAndKeyMakeInitializeFailClearly) {
    testing::LogCapture log;
    TlsSettings settings;
    settings.enabled = true;
    settings.certificate = "-----BEGIN CERTIFICATE-----";
    settings.privateKey = "-----BEGIN PRIVATE KEY-----";
    RefPtr<ITransport> tls;
    ASSERT_EQ(platform::CreateInstance(testing::Loopback, testing::FindFreePort(), settings,
                                       tls.Receive()),
              ResultOk);
    EXPECT_EQ(tls->Initialize(false, true), ResultFail);
    EXPECT_TRUE(log.Contains("TLS is not available in this build"));

    RefPtr<ITransport> plain;
    ASSERT_EQ(platform::CreateInstance(testing::Loopback, testing::FindFreePort(), plain.Receive()),
              ResultOk);
    EXPECT_EQ(plain->Initialize(false, true), ResultOk);
    EXPECT_EQ(plain->SetEncryptionEnabled(true), ResultFail);
}

}  // namespace
}  // namespace brondal
