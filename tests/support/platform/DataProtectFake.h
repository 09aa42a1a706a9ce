#pragma once
// A protection for tests: blobs are the magic, one key byte and the text XOR that byte. It can be
// told to refuse protecting, and a fake with another key byte cannot open its blobs.
#include "platform/DataProtect.h"

namespace platform {

class FakeDataProtection : public DataProtection {
public:
    explicit FakeDataProtection(uint8_t key = 0x5a) : m_key(key) {}
    void SetFailProtect(bool fail) { m_failProtect = fail; }

    bool Protect(std::string_view plain, std::vector<uint8_t>* blob) override {
        if (m_failProtect) return false;
        blob->assign(std::begin(kProtectedMagic), std::end(kProtectedMagic));
        blob->push_back(m_key);
        for (char c : plain) blob->push_back(static_cast<uint8_t>(c) ^ m_key);
        return true;
    }
    bool Unprotect(const std::vector<uint8_t>& blob, std::string* plain) override {
        const size_t head = sizeof kProtectedMagic + 1;
        if (!IsProtectedBlob(blob) || blob.size() < head || blob[head - 1] != m_key) return false;
        plain->clear();
        for (size_t i = head; i < blob.size(); ++i) plain->push_back(static_cast<char>(blob[i] ^ m_key));
        return true;
    }

private:
    uint8_t m_key;
    bool m_failProtect = false;
};

}  // namespace platform
