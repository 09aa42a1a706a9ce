#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/DataProtect.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class FileKeyProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tandro-dp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_keyFile = m_dir + "/user_settings.key";
        m_protection = platform::MakeFileKeyProtection(m_keyFile);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Python(const std::string& mode, const std::string& argument, int* status) {
        return testsupport::RunPython("platform/data_protect.py", {m_keyFile, mode, argument}, "",
                                      status);
    }

    std::string m_dir, m_keyFile;
    std::unique_ptr<platform::DataProtection> m_protection;
};

TEST_F(FileKeyProtectionTest, BlobsOpenBothWaysWithAnIndependentAesGcm) {
    const std::string secret = "wonder land (\xC3\xA9t\xC3\xA9)";
    std::vector<uint8_t> blob;
    ASSERT_TRUE(m_protection->Protect(secret, &blob));
    EXPECT_TRUE(platform::IsProtectedBlob(blob));
    EXPECT_EQ(blob.size(), 5u + 12u + secret.size() + 16u);

    struct stat st {};
    ASSERT_EQ(stat(m_keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    int status = -1;
    EXPECT_EQ(Python("open", testsupport::ToHex(blob.data(), blob.size()), &status), secret);
    EXPECT_EQ(status, 0);

    const std::string sealed = Python("seal", "from python", &status);
    ASSERT_EQ(status, 0);
    std::string opened;
    ASSERT_TRUE(m_protection->Unprotect(testsupport::FromHex(sealed), &opened));
    EXPECT_EQ(opened, "from python");
}

TEST_F(FileKeyProtectionTest, EachBlobHasItsOwnNonceAndTheEmptyTextSeals) {
    std::vector<uint8_t> a, b, empty;
    ASSERT_TRUE(m_protection->Protect("same", &a));
    ASSERT_TRUE(m_protection->Protect("same", &b));
    EXPECT_NE(a, b);
    ASSERT_TRUE(m_protection->Protect("", &empty));
    std::string opened = "x";
    ASSERT_TRUE(m_protection->Unprotect(empty, &opened));
    EXPECT_EQ(opened, "");
}

TEST_F(FileKeyProtectionTest, AlteredForeignOrKeylessBlobsDoNotOpen) {
    std::vector<uint8_t> blob;
    ASSERT_TRUE(m_protection->Protect("secret", &blob));
    std::string opened = "untouched";

    for (size_t at : {size_t{1}, size_t{8}, size_t{20}, blob.size() - 1}) {
        std::vector<uint8_t> altered = blob;
        altered[at] ^= 0x01;
        EXPECT_FALSE(m_protection->Unprotect(altered, &opened)) << "byte " << at;
    }
    std::vector<uint8_t> cut(blob.begin(), blob.end() - 1);
    EXPECT_FALSE(m_protection->Unprotect(cut, &opened));
    EXPECT_FALSE(m_protection->Unprotect({'4', '2', '7'}, &opened));

    // A blob of another key (another machine) does not open either.
    auto other = platform::MakeFileKeyProtection(m_dir + "/other.key");
    std::vector<uint8_t> foreign;
    ASSERT_TRUE(other->Protect("secret", &foreign));
    EXPECT_FALSE(m_protection->Unprotect(foreign, &opened));

    // With the key gone nothing opens, and opening makes no new key.
    ASSERT_EQ(unlink(m_keyFile.c_str()), 0);
    EXPECT_FALSE(m_protection->Unprotect(blob, &opened));
    EXPECT_FALSE(fs::exists(m_keyFile));
    EXPECT_EQ(opened, "untouched");
}

TEST_F(FileKeyProtectionTest, AKeyFileOfTheWrongSizeIsNoKey) {
    std::vector<uint8_t> blob;
    ASSERT_TRUE(m_protection->Protect("secret", &blob));
    ASSERT_EQ(truncate(m_keyFile.c_str(), 16), 0);
    std::string opened;
    EXPECT_FALSE(m_protection->Unprotect(blob, &opened));
    // Nor is it replaced behind the user's back: protecting fails too.
    EXPECT_FALSE(m_protection->Protect("secret", &blob));
}

}  // namespace
