// Windows only: a security descriptor for files and folders that are for
// the current user's eyes, shared by the files layer and the bridge.
#pragma once

#include <windows.h>

#include <vector>

namespace files {

// A security descriptor whose only entry lets the current user do anything:
// the key and the token are for this user's eyes. Best effort: when the
// user's identity cannot be read, files get the folder's inherited rights.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_user.resize(size);
        const bool got = size > 0 && GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
        CloseHandle(token);
        if (!got)
            return;
        PSID sid = User();
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        m_acl.resize(aclSize);
        PACL acl = reinterpret_cast<PACL>(m_acl.data());
        if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        m_attributes.nLength = sizeof(m_attributes);
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
        m_ok = true;
    }
    SECURITY_ATTRIBUTES *Attributes() { return m_ok ? &m_attributes : nullptr; }
    PACL Acl() { return m_ok ? reinterpret_cast<PACL>(m_acl.data()) : nullptr; }
    PSID User() { return m_user.empty() ? nullptr : reinterpret_cast<TOKEN_USER *>(m_user.data())->User.Sid; }

private:
    std::vector<unsigned char> m_user;
    std::vector<unsigned char> m_acl;
    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    bool m_ok = false;
};

}  // namespace files
