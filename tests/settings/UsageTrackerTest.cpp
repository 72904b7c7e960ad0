/*
 * Runs UsageTracker against a real HTTPS server on the loopback address and checks what arrives
 * there, as well as the record text it formats. The fixture makes a certificate, points the trust
 * store at it, and starts the server on a thread of its own before a test creates a tracker. The
 * request handler runs on the server's threads and shares the received list, guarded by a mutex,
 * and an atomic status with the test. Formatting and lifetime are tested without that server.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "TempDir.h"
#include "core/Settings.h"
#include "core/UsageTracker.h"
#include "shell/ClassFactory.h"

namespace {

// A self-signed certificate for 127.0.0.1, written as PEM files into `folder`.
void make_certificate(const std::string& cert_path, const std::string& key_path)
{
    // The assertions in this helper only leave the helper itself, not the test that called it.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start lies a minute in the past, so a small clock difference does not make the
    // certificate not yet valid. It expires after an hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer is the subject itself, which makes the certificate self-signed. The name has to
    // be filled in first, because it is copied here.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // The client connects by address, so the address must appear as an alternative name of type
    // IP; the common name is not enough. CA:TRUE lets the same certificate act as the trusted
    // root.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        ASSERT_NE(extension, nullptr);
        // X509_add_ext stores a copy, so the extension is still ours to free. Extensions must all
        // be in place before signing, since the signature covers them.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* out = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    // The certificate holds its own reference to the key, so both objects are released separately.
    X509_free(cert);
    EVP_PKEY_free(key);
}

// What one request carried. The header counts are kept because reading a header by name returns
// just one value and would hide a duplicate.
struct Received {
    std::string body;
    size_t content_types;
    std::string content_type;
    size_t accepts;
};

class UsageTrackerTest : public testsupport::XdgHomeTest {
protected:
    void SetUp() override
    {
        const std::string cert = temp.str() + "/cert.pem";
        const std::string key = temp.str() + "/key.pem";
        make_certificate(cert, key);
        // The tracker trusts the system's store; here that store is our certificate.
        env.set("SSL_CERT_FILE", cert);
        server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        ASSERT_TRUE(server_->is_valid());
        server_->Post("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            received_.push_back({req.body, req.get_header_value_count("Content-Type"),
                                 req.get_header_value("Content-Type"), req.get_header_value_count("Accept")});
            res.status = status_;
        });
        // Binding and listening are separate steps, so the port is known before the thread starts
        // and no fixed port can clash.
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Waits at most one second, 200 times 5 ms, because a request or a stop could otherwise
        // come before the server runs.
        for (int i = 0; i < 200 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(server_->is_running());
    }
    void TearDown() override
    {
        server_->stop();
        // A test may already have joined the thread itself, and joining twice would throw.
        if (thread_.joinable())
            thread_.join();
    }
    std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so a test can inspect it while the handler is still
    // adding requests.
    std::vector<Received> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Polls for up to five seconds and compares once more at the end. A request is counted before
    // its answer is sent, so true does not mean that the tracker has finished with it.
    bool wait_for_requests(size_t count)
    {
        for (int i = 0; i < 500 && received().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return received().size() >= count;
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Received> received_;
    std::atomic<int> status_ {200};
};

auto record(std::string app_id, int duration = 125)
{
    return std::make_shared<UsageTracker::UsageRecord>("portrait", "LKG-P0123", std::move(app_id), duration);
}

TEST_F(UsageTrackerTest, StatusDecidesTheResult)
{
    const auto tracker = UsageTracker::instance(endpoint());
    ASSERT_TRUE(tracker);
    // 204 shows that success is not limited to 200, and 300 is the first status above the success
    // range. Exactly five requests for five events also means that a failed event is not sent
    // again by itself.
    for (const auto& [status, expected] : {std::pair{200, Completion}, std::pair{204, Completion},
                                           std::pair{300, Failure}, std::pair{301, Failure},
                                           std::pair{500, Failure}}) {
        SCOPED_TRACE(status);
        status_ = status;
        EXPECT_EQ(tracker->record_event(L"2024-01-01 00:00:00", record("app")), expected);
    }
    const auto requests = received();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].body, "kavrinSession,device_type=portrait,serial_num=LKG-P0123,app_id=app duration=125");
    EXPECT_EQ(requests[0].content_types, 1u);
    EXPECT_EQ(requests[0].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(requests[0].accepts, 1u);
}

TEST_F(UsageTrackerTest, NoServerAndNoEndpoint)
{
    // The port number is kept after the server has gone, so the tracker gets a well-formed address
    // where nobody listens, and the result is Failure.
    server_->stop();
    thread_.join();
    EXPECT_EQ(UsageTracker::instance(endpoint())->record_event(L"", record("app")), Failure);
    EXPECT_EQ(UsageTracker::instance("")->record_event(L"", record("app")), Incomplete);
}

TEST_F(UsageTrackerTest, QueuesOnlyWhileEnabledAndSendsOldestFirst)
{
    const auto settings = ClassFactory::instance_settings();
    const auto tracker = UsageTracker::instance(endpoint());
    ASSERT_EQ(settings->set_enable_utilization_telemetry(false), Completion);
    // An event must be dropped at the moment it is tracked. If it were queued, it would arrive
    // ahead of "first" once reporting is switched on.
    tracker->track_event("portrait", "s", "while-off", 1);
    ASSERT_EQ(settings->set_enable_utilization_telemetry(true), Completion);
    tracker->track_event("portrait", "s", "first", 2);
    tracker->track_event("portrait", "s", "second", 3);
    ASSERT_TRUE(wait_for_requests(2));
    // The sending thread is awaited before the requests are counted, so a late third request
    // cannot slip past the check.
    tracker->wait_for_logger_thread_exit();
    // The settings object comes from the class factory, so the switch is turned off again for
    // whoever uses it next.
    settings->set_enable_utilization_telemetry(false);
    const auto requests = received();
    ASSERT_EQ(requests.size(), 2u) << "nothing was queued while reporting was off";
    EXPECT_EQ(requests[0].body, "kavrinSession,device_type=portrait,serial_num=s,app_id=first duration=2");
    EXPECT_EQ(requests[1].body, "kavrinSession,device_type=portrait,serial_num=s,app_id=second duration=3");
}

TEST(UsageTrackerFormat, ClientValuesCannotAddTagsOrRecords)
{
    struct Case {
        const char* app_id;
        const char* tag;
    };
    // Commas, spaces, equals signs and backslashes get a backslash in front, and line breaks
    // become the two characters \n or \r. Thus "a,evil=1" stays one app_id value instead of adding
    // a tag called evil, and a line feed cannot begin a second record.
    const Case cases[] = {
        {"plain.app", "app_id=plain.app"},
        {"a,evil=1", "app_id=a\\,evil\\=1"},
        {"a b", "app_id=a\\ b"},
        {"a\nkavrinSession,x=y duration=9", "app_id=a\\nkavrinSession\\,x\\=y\\ duration\\=9"},
        {"a\r", "app_id=a\\r"},
        {"ends\\", "app_id=ends\\\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app_id);
        const std::string line = UsageTracker::format_event(record(c.app_id, 7));
        EXPECT_EQ(line, std::string("kavrinSession,device_type=portrait,serial_num=LKG-P0123,") + c.tag + " duration=7");
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // Device type and serial number are escaped by the same rules, and a negative duration is
    // written as it is.
    const auto serial = std::make_shared<UsageTracker::UsageRecord>("t=1", "S N,2", "app", -3);
    EXPECT_EQ(UsageTracker::format_event(serial),
              "kavrinSession,device_type=t\\=1,serial_num=S\\ N\\,2,app_id=app duration=-3");
}

TEST(UsageTrackerLifetime, DestroyingTheTrackerStopsItsThread)
{
    // The pointer goes out of scope at the end of each round, so creation and release are
    // repeated. If the release waited for a thread that never ends, the test would hang here.
    for (int i = 0; i < 3; ++i) {
        auto tracker = UsageTracker::instance("");
        ASSERT_TRUE(tracker);
        EXPECT_EQ(tracker->flush(), Aborted);
    }
}

} // namespace
