// Server credentials: a given PEM file, or the server's own key kept beside the configuration.
#include "foundation/SSLContext.h"
#include "foundation/Exception.h"
#include "support/SslClient.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string certificatePem(const SSLContext& context) {
    X509* certificate = SSL_CTX_get0_certificate(context.get());
    if (certificate == nullptr)
        return "";
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(out);
    return text;
}

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::string privateKeyPart(const std::string& pem) {
    size_t begin = pem.find("-----BEGIN PRIVATE KEY-----");
    const std::string endMarker = "-----END PRIVATE KEY-----\n";
    size_t end = pem.find(endMarker);
    return pem.substr(begin, end + endMarker.size() - begin);
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// Runs as root in CI: the key must then be handed to the configured server user.
struct OwnKey : testing::Test {
    TempDir dir{"qvbssl"};
    std::string path = dir.file("ssl-key.pem");
    void SetUp() override {
        if (geteuid() == 0) {
            SSLSettings nobody;
            nobody.uid = 65534;
            nobody.gid = 65534;
            SSLContext::configure(nobody);
        }
    }
    void TearDown() override { SSLContext::configure(SSLSettings()); }
};

TEST_F(OwnKey, IsMadeOnFirstUseKeptPrivateAndReusedLater) {
    std::string first;
    {
        SSLContext context("", path.c_str());
        first = certificatePem(context);
    }
    ASSERT_FALSE(first.empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    // Only the finished file is left, no temporary one.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"ssl-key.pem"});
    std::string kept = readFile(path);
    EXPECT_NE(kept.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(firstCertificatePem(kept), first);
    EXPECT_EQ(certificateCommonName(kept), hostName().substr(0, 64));

    BIO* in = BIO_new_mem_buf(first.data(), static_cast<int>(first.size()));
    X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(certificate, nullptr);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)),
              1);
    EXPECT_GE(days, 3650);
    EXPECT_LE(days, 3653);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)),
              0);
    X509_free(certificate);

    SSLContext again("", path.c_str());
    EXPECT_EQ(certificatePem(again), first);
    EXPECT_EQ(readFile(path), kept);
}

TEST_F(OwnKey, AnUnusableFileIsReplacedByANewKey) {
    std::string otherCertificate = dir.file("other.pem");
    writeTestCertificate(otherCertificate, "other");
    std::string another = dir.file("another.pem");
    writeTestCertificate(another, "another");
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"garbage", "this is no key\n"},
        {"key without certificate", privateKeyPart(readFile(otherCertificate))},
        {"key of another certificate",
         privateKeyPart(readFile(another)) + firstCertificatePem(readFile(otherCertificate))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.content);
        SSLContext context("", path.c_str());
        std::string kept = readFile(path);
        EXPECT_NE(kept, c.content);
        EXPECT_EQ(firstCertificatePem(kept), certificatePem(context));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(OwnKey, ADirectoryThatCannotTakeTheFileStillGivesAContext) {
    std::string nowhere = dir.file("missing/ssl-key.pem");
    SSLContext context("", nowhere.c_str());
    EXPECT_FALSE(certificatePem(context).empty());
    EXPECT_FALSE(fileExists(nowhere));
}

TEST(GivenCertificate, CertificateAndKeyComeFromThePemFileInEitherOrder) {
    TempDir dir("qvbssl");
    std::string own = dir.file("ssl-key.pem");
    for (bool keyFirst : {false, true}) {
        SCOPED_TRACE(keyFirst ? "key first" : "certificate first");
        std::string pem = dir.file("ssl.pem");
        writeTestCertificate(pem, "given.example", keyFirst);
        SSLContext context(pem.c_str(), own.c_str());
        EXPECT_EQ(certificatePem(context), firstCertificatePem(readFile(pem)));
        EXPECT_EQ(certificateCommonName(certificatePem(context)), "given.example");
    }
    // The own key is made only when no certificate is given.
    EXPECT_FALSE(fileExists(own));
}

TEST(GivenCertificate, AFileThatLacksAPartIsRefusedWithTheReason) {
    TempDir dir("qvbssl");
    std::string one = dir.file("one.pem"), two = dir.file("two.pem"), pem = dir.file("ssl.pem");
    writeTestCertificate(one, "one");
    writeTestCertificate(two, "two");
    struct Case {
        const char* name;
        bool write;
        std::string content;
        std::string message;
        const char* detail;
    } cases[] = {
        {"missing file", false, "", "cannot read the certificate of " + pem + " (", ""},
        {"garbage", true, "garbage\n", "cannot read the certificate of " + pem + " (", ""},
        {"certificate only", true, firstCertificatePem(readFile(one)),
         "cannot read the private key of " + pem + " (", ""},
        {"key of another certificate", true,
         firstCertificatePem(readFile(one)) + privateKeyPart(readFile(two)),
         "cannot read the private key of " + pem + " (", "key values mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pem);
        if (c.write)
            writeFile(pem, c.content);
        try {
            SSLContext context(pem.c_str(), dir.file("ssl-key.pem").c_str());
            ADD_FAILURE() << "no exception";
        } catch (Exception* e) {
            std::string message = messageOf(e);
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        }
    }
}

} // namespace
