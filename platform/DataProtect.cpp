#include "platform/DataProtect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SecureZero.h"
#include "platform/SystemRandom.h"

namespace platform {

bool IsProtectedBlob(const std::vector<uint8_t>& blob) {
    return blob.size() >= sizeof kProtectedMagic &&
           std::memcmp(blob.data(), kProtectedMagic, sizeof kProtectedMagic) == 0;
}

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeadSize = sizeof kProtectedMagic + kNonceSize;
// Secrets here are passwords; nothing legitimate comes near this.
constexpr size_t kMaxPlain = 4096;

int AesIndex() {
    static const int index = register_cipher(&aes_desc);
    return index;
}

struct Key {
    uint8_t bytes[kKeySize];
    ~Key() { SecureZero(bytes, sizeof bytes); }
};

bool ReadAll(int fd, uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads the key; a file of another size, or not a regular file of this user, is no key.
bool LoadKey(const std::string& path, Key* key) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_size == static_cast<off_t>(kKeySize) && ReadAll(fd, key->bytes, kKeySize);
    close(fd);
    return ok;
}

// Makes a new key file; when another process made one first, that one is used.
bool CreateKey(const std::string& path, Key* key) {
    if (!SystemRandom(key->bytes, kKeySize)) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST && LoadKey(path, key);
    size_t put = 0;
    while (put < kKeySize) {
        const ssize_t n = write(fd, key->bytes + put, kKeySize - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    const bool ok = put == kKeySize && fsync(fd) == 0;
    close(fd);
    if (!ok) unlink(path.c_str());  // a short key file would lock every later blob out
    return ok;
}

// One GCM pass; the magic is authenticated with the text.
bool Gcm(const Key& key, const uint8_t* nonce, const uint8_t* in, size_t length, uint8_t* out,
         uint8_t tag[kTagSize], int direction) {
    const int cipher = AesIndex();
    if (cipher < 0) return false;
    gcm_state state;
    unsigned long tagLength = kTagSize;
    bool ok = gcm_init(&state, cipher, key.bytes, kKeySize) == CRYPT_OK &&
              gcm_add_iv(&state, nonce, kNonceSize) == CRYPT_OK &&
              gcm_add_aad(&state, kProtectedMagic, sizeof kProtectedMagic) == CRYPT_OK &&
              (length == 0 ||
               gcm_process(&state, const_cast<uint8_t*>(direction == GCM_ENCRYPT ? in : out),
                           length, const_cast<uint8_t*>(direction == GCM_ENCRYPT ? out : in),
                           direction) == CRYPT_OK) &&
              gcm_done(&state, tag, &tagLength) == CRYPT_OK && tagLength == kTagSize;
    SecureZero(&state, sizeof state);
    return ok;
}

class FileKeyProtection : public DataProtection {
public:
    explicit FileKeyProtection(std::string keyFile) : m_keyFile(std::move(keyFile)) {}

    bool Protect(std::string_view plain, std::vector<uint8_t>* blob) override {
        if (plain.size() > kMaxPlain) return false;
        Key key;
        if (!LoadKey(m_keyFile, &key) && !CreateKey(m_keyFile, &key)) return false;
        std::vector<uint8_t> out(kHeadSize + plain.size() + kTagSize);
        std::memcpy(out.data(), kProtectedMagic, sizeof kProtectedMagic);
        uint8_t* nonce = out.data() + sizeof kProtectedMagic;
        if (!SystemRandom(nonce, kNonceSize)) return false;
        uint8_t* body = out.data() + kHeadSize;
        if (!Gcm(key, nonce, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), body,
                 body + plain.size(), GCM_ENCRYPT))
            return false;
        *blob = std::move(out);
        return true;
    }

    bool Unprotect(const std::vector<uint8_t>& blob, std::string* plain) override {
        if (!IsProtectedBlob(blob) || blob.size() < kHeadSize + kTagSize ||
            blob.size() > kHeadSize + kMaxPlain + kTagSize)
            return false;
        Key key;
        if (!LoadKey(m_keyFile, &key)) return false;
        const size_t length = blob.size() - kHeadSize - kTagSize;
        std::vector<uint8_t> out(length);
        uint8_t tag[kTagSize];
        if (!Gcm(key, blob.data() + sizeof kProtectedMagic, blob.data() + kHeadSize, length,
                 out.data(), tag, GCM_DECRYPT))
            return false;
        const bool genuine = mem_neq(tag, blob.data() + kHeadSize + length, kTagSize) == 0;
        if (genuine) plain->assign(out.begin(), out.end());
        SecureZero(out.data(), out.size());
        return genuine;
    }

private:
    std::string m_keyFile;
};

}  // namespace

std::unique_ptr<DataProtection> MakeFileKeyProtection(std::string keyFile) {
    return std::make_unique<FileKeyProtection>(std::move(keyFile));
}

}  // namespace platform
