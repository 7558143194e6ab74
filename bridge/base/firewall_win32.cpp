/*
 * Reads Windows' firewall policy and the networks behind given addresses into plain Facts, and
 * adds inbound rules for this program. Read opens COM for the thread, then joins addresses to
 * adapters and adapters to network connections, and after that walks the policy's profiles and
 * rules. RunElevated starts this same executable again through the consent prompt and waits for
 * its exit code; AddRules does the writing that needs those rights. Com, Bstr and ComThread give
 * back what the system calls hand out, so the reading functions can return as soon as a call
 * fails.
 */
#include "base/firewall.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netfw.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <cstdio>

#include "base/adapters_win32.h"
#include "files.h"

namespace bridge {
namespace firewall {

namespace {

// Not in MinGW's libuuid: the documented values.
const CLSID kNetFwPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
const CLSID kNetFwRule = {0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};
constexpr LONG kAnyProtocol = 256;  // NET_FW_IP_PROTOCOL_ANY, missing from MinGW's icftypes.h

// A null pointer becomes empty text; a null BSTR is a valid empty string, so callers need not
// check first.
std::string U8(const wchar_t *text) { return text ? files::Narrow(text) : std::string(); }

// Empty both for empty input and when the conversion fails, so a caller that needs text must test
// for empty.
std::wstring W(const std::string &utf8) {
    std::wstring out;
    return files::Widen(utf8, &out) ? out : std::wstring();
}

// A rule's paths may hold %ProgramFiles% and the like.
std::string Expanded(const wchar_t *text) {
    if (!text || !*text)
        return "";
    wchar_t out[MAX_PATH * 2];
    // The count includes the closing null. A count above the 520 characters of the buffer means
    // the text did not fit, and the path is then returned unexpanded.
    const DWORD n = ExpandEnvironmentStringsW(text, out, MAX_PATH * 2);
    return n > 0 && n <= MAX_PATH * 2 ? U8(out) : U8(text);
}

// Owns one COM reference and releases it at the end of the scope. It has no copy handling of its
// own: a copy would release the same reference twice, so pass the raw p instead.
template <typename T>
struct Com {
    T *p = nullptr;
    ~Com() {
        if (p)
            p->Release();
    }
    // Hands out the bare slot for a call to fill and does not release what is already there.
    // Release p and set it to null before using a filled Com this way again.
    T **operator&() { return &p; }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Owns a string that a COM getter allocates. SysFreeString accepts null, so one that was never
// filled is fine; like Com, it must not be copied.
struct Bstr {
    BSTR b = nullptr;
    ~Bstr() { SysFreeString(b); }
    BSTR *operator&() { return &b; }
    // The qualifier is needed: inside the struct the plain name would find this member, not the
    // free function.
    std::string U8() const { return firewall::U8(b); }
};

// COM for this thread, for the length of a call; a thread that has it in
// another mode already keeps it.
struct ComThread {
    // Callers read this to learn whether COM can be used. Declare the ComThread before any Com in
    // the same scope, so that the interfaces are released before COM closes.
    HRESULT hr;
    explicit ComThread(DWORD mode = COINIT_MULTITHREADED) : hr(CoInitializeEx(nullptr, mode)) {}
    ~ComThread() {
        // S_FALSE, for a thread already in this mode, counts as success and must be balanced too.
        // After RPC_E_CHANGED_MODE nothing was added, so nothing is undone.
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
};

// These words match the ones firewall rules use for interface types, so the two can be compared as
// text. Other adapter types give empty text, meaning not known.
const char *InterfaceType(IFTYPE type) {
    switch (type) {
        case IF_TYPE_IEEE80211:
            return "Wireless";
        case IF_TYPE_ETHERNET_CSMACD:
            return "Lan";
        case IF_TYPE_PPP:
        case IF_TYPE_TUNNEL:
            return "RemoteAccess";
        default:
            return "";
    }
}

// The link between a dotted address and the GUID by which the network list manager knows its
// adapter.
struct AdapterOf {
    std::string address;
    GUID adapter;
    std::string type;
};

// Keeps only adapter addresses that are also in the given list. An address that no adapter holds
// gets no entry, and an empty table gives an empty result.
std::vector<AdapterOf> Adapters(const std::vector<std::string> &addresses) {
    std::vector<AdapterOf> out;
    std::vector<unsigned char> buffer = platform::Ipv4AdapterTable();
    if (buffer.empty())
        return out;
    for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); a; a = a->Next) {
        GUID guid;
        // Without a GUID the adapter could not be matched to a connection later, so it is left
        // out.
        if (ConvertInterfaceLuidToGuid(&a->Luid, &guid) != NO_ERROR)
            continue;
        for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr *sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET)
                continue;
            // The address is stored in network order, so its bytes are already in reading order:
            // 192, 168, 1, 5 prints as 192.168.1.5.
            const unsigned char *b =
                reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
            char text[16];
            std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            for (const std::string &wanted : addresses)
                if (wanted == text)
                    out.push_back({text, guid, InterfaceType(a->IfType)});
        }
    }
    return out;
}

// Each address's network: the connection on its adapter, then the network
// that connection belongs to.
void ReadNetworks(const std::vector<std::string> &addresses, Facts *facts) {
    const std::vector<AdapterOf> adapters = Adapters(addresses);
    for (const std::string &address : addresses) {
        Network n;
        n.address = address;
        for (const AdapterOf &a : adapters)
            if (a.address == address)
                n.interfaceType = a.type;
        // Added before any COM call, so every requested address has an entry, in the order given,
        // even if the steps below fail; its category then stays kUnknown.
        facts->networks.push_back(n);
    }
    Com<INetworkListManager> list;
    if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, __uuidof(INetworkListManager),
                                reinterpret_cast<void **>(&list))))
        return;
    Com<IEnumNetworkConnections> connections;
    if (FAILED(list->GetNetworkConnections(&connections)) || !connections)
        return;
    for (;;) {
        Com<INetworkConnection> connection;
        ULONG got = 0;
        // At the end of the list Next returns S_FALSE, which is not a failure code, hence the test
        // against S_OK.
        if (connections->Next(1, &connection, &got) != S_OK || got != 1)
            break;
        GUID adapter;
        // One unreadable connection is passed over and the rest are still read, unlike in
        // ReadPolicy, where one unreadable rule spoils the whole.
        if (FAILED(connection->GetAdapterId(&adapter)))
            continue;
        Com<INetwork> network;
        NLM_NETWORK_CATEGORY category;
        if (FAILED(connection->GetNetwork(&network)) || !network || FAILED(network->GetCategory(&category)))
            continue;
        Bstr name;
        network->GetName(&name);
        // An adapter may hold several of the addresses, so the search goes on after a match and
        // gives them all the same network.
        for (const AdapterOf &a : adapters) {
            if (!IsEqualGUID(a.adapter, adapter))
                continue;
            for (Network &n : facts->networks) {
                if (n.address != a.address)
                    continue;
                n.category = category == NLM_NETWORK_CATEGORY_PUBLIC                 ? Category::kPublic
                             : category == NLM_NETWORK_CATEGORY_PRIVATE              ? Category::kPrivate
                             : category == NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED ? Category::kDomain
                                                                                     : Category::kUnknown;
                n.name = name.U8();
            }
        }
    }
}

// Writes to *out only after all three calls succeed, so a failure leaves the defaults standing.
// VARIANT_TRUE is -1, not 1, so flags are compared with VARIANT_FALSE.
bool ReadProfile(INetFwPolicy2 *policy, NET_FW_PROFILE_TYPE2 profile, ProfileState *out) {
    VARIANT_BOOL enabled = VARIANT_FALSE, blockAll = VARIANT_FALSE;
    NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
    if (FAILED(policy->get_FirewallEnabled(profile, &enabled)) ||
        FAILED(policy->get_BlockAllInboundTraffic(profile, &blockAll)) ||
        FAILED(policy->get_DefaultInboundAction(profile, &action)))
        return false;
    out->enabled = enabled != VARIANT_FALSE;
    out->blockAllInbound = blockAll != VARIANT_FALSE;
    out->inboundAllowed = action == NET_FW_ACTION_ALLOW;
    return true;
}

// False when a rule that may concern the bridge cannot be read whole. Most
// rules are disabled, outbound or for ICMP: those are skipped (*out left
// disabled) after the fewest calls.
bool ReadRule(INetFwRule *r, Rule *out) {
    Bstr name, ports, application, service, remote, types;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
    NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
    LONG profiles = 0, protocol = 0;
    if (FAILED(r->get_Enabled(&enabled)) || FAILED(r->get_Direction(&direction)) || FAILED(r->get_Protocol(&protocol)))
        return false;
    // Returning true here with out->enabled still false tells ReadPolicy to drop the rule without
    // calling the read a failure. A rule for any protocol stays, since it covers TCP and UDP as
    // well.
    if (enabled == VARIANT_FALSE || direction != NET_FW_RULE_DIR_IN ||
        (protocol != NET_FW_IP_PROTOCOL_TCP && protocol != NET_FW_IP_PROTOCOL_UDP && protocol != kAnyProtocol))
        return true;
    if (FAILED(r->get_Action(&action)) || FAILED(r->get_Profiles(&profiles)) || FAILED(r->get_LocalPorts(&ports)) ||
        FAILED(r->get_ApplicationName(&application)) || FAILED(r->get_ServiceName(&service)) ||
        FAILED(r->get_RemoteAddresses(&remote)) || FAILED(r->get_InterfaceTypes(&types)))
        return false;
    // The result is not checked because the name is only a label: a rule without one is still read
    // whole.
    r->get_Name(&name);
    out->name = name.U8();
    out->enabled = enabled != VARIANT_FALSE;
    out->inbound = direction == NET_FW_RULE_DIR_IN;
    out->allow = action == NET_FW_ACTION_ALLOW;
    out->profiles = static_cast<uint32_t>(profiles);
    out->protocol = static_cast<int>(protocol);
    out->localPorts = ports.U8();
    out->application = Expanded(application.b);
    out->service = service.U8();
    out->remoteAddresses = remote.U8();
    out->interfaceTypes = types.U8();
    return true;
}

// All or nothing: true only when the three profiles and the complete rule list were read. On
// false, facts->rules may hold part of the list, which Read clears.
bool ReadPolicy(Facts *facts) {
    Com<INetFwPolicy2> policy;
    if (FAILED(CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void **>(&policy))))
        return false;
    if (!ReadProfile(policy.p, NET_FW_PROFILE2_DOMAIN, &facts->domain) ||
        !ReadProfile(policy.p, NET_FW_PROFILE2_PRIVATE, &facts->privateProfile) ||
        !ReadProfile(policy.p, NET_FW_PROFILE2_PUBLIC, &facts->publicProfile))
        return false;
    Com<INetFwRules> rules;
    Com<IUnknown> unknown;
    Com<IEnumVARIANT> each;
    if (FAILED(policy->get_Rules(&rules)) || !rules || FAILED(rules->get__NewEnum(&unknown)) || !unknown ||
        FAILED(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(&each))))
        return false;
    for (;;) {
        VARIANT v;
        VariantInit(&v);
        ULONG got = 0;
        const HRESULT hr = each->Next(1, &v, &got);
        // A failure is kept apart from the normal end below: ending quietly here would pass off a
        // partial list as the complete policy.
        if (FAILED(hr))
            return false;
        if (hr != S_OK || got != 1)
            break;
        Com<INetFwRule> rule;
        bool read = false;
        if (v.vt == VT_DISPATCH && v.pdispVal &&
            SUCCEEDED(v.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void **>(&rule)))) {
            Rule r;
            read = ReadRule(rule.p, &r);
            if (read && r.enabled)
                facts->rules.push_back(r);
        }
        // Drops the enumerator's reference before either way out. The Com above holds its own from
        // QueryInterface.
        VariantClear(&v);
        if (!read)
            return false;
    }
    return true;
}

// GetModuleFileNameW cuts a long path and returns the full buffer size, so a result equal to the
// size means try again with twice the room: 260, 520, 1040. Empty when the call fails.
std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0)
            return L"";
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Adds the rule, or widens the one of that name this program made before.
HRESULT AddRule(INetFwRules *rules, const std::wstring &program, LONG protocol, uint16_t port, Profile profile) {
    // Port and protocol are part of the name, so TCP 8443 gives "Zolvik bridge (TCP 8443)", and
    // another port gets a rule of its own.
    const std::wstring name = std::wstring(L"Zolvik bridge (") +
                              (protocol == NET_FW_IP_PROTOCOL_TCP ? L"TCP " : L"UDP ") + std::to_wstring(port) + L")";
    BSTR bName = SysAllocString(name.c_str());
    BSTR bProgram = SysAllocString(program.c_str());
    BSTR bPort = SysAllocString(std::to_wstring(port).c_str());
    HRESULT hr = S_OK;
    Com<INetFwRule> rule;
    if (SUCCEEDED(rules->Item(bName, &rule)) && rule) {
        LONG profiles = 0;
        Bstr application;
        LONG had = 0;
        // A matching name is not enough: the rule must also be for this executable, compared
        // without regard to case, and for the same protocol. Otherwise it is left unchanged and a
        // new one is built.
        if (SUCCEEDED(rule->get_ApplicationName(&application)) && application.b &&
            CompareStringOrdinal(application.b, -1, bProgram, -1, TRUE) == CSTR_EQUAL &&
            SUCCEEDED(rule->get_Protocol(&had)) && had == protocol && SUCCEEDED(rule->get_Profiles(&profiles))) {
            // Adds the profile to those already set: a rule for public (4) widened to private (2)
            // becomes 6. Replacing the value would close the port on the earlier network.
            hr = rule->put_Profiles(profiles | static_cast<LONG>(profile));
            if (SUCCEEDED(hr))
                hr = rule->put_Enabled(VARIANT_TRUE);
            SysFreeString(bName);
            SysFreeString(bProgram);
            SysFreeString(bPort);
            return hr;
        }
        // The slot is filled again below, and operator& does not release, so the rule found must
        // be let go here.
        rule.p->Release();
        rule.p = nullptr;
    }
    hr = CoCreateInstance(kNetFwRule, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                          reinterpret_cast<void **>(&rule));
    // The protocol before the port: a port needs one.
    if (SUCCEEDED(hr))
        hr = rule->put_Name(bName);
    if (SUCCEEDED(hr))
        hr = rule->put_ApplicationName(bProgram);
    if (SUCCEEDED(hr))
        hr = rule->put_Protocol(protocol);
    if (SUCCEEDED(hr))
        hr = rule->put_LocalPorts(bPort);
    if (SUCCEEDED(hr))
        hr = rule->put_Direction(NET_FW_RULE_DIR_IN);
    if (SUCCEEDED(hr))
        hr = rule->put_Action(NET_FW_ACTION_ALLOW);
    if (SUCCEEDED(hr))
        hr = rule->put_Profiles(static_cast<LONG>(profile));
    if (SUCCEEDED(hr))
        hr = rule->put_Enabled(VARIANT_TRUE);
    // Until this call the new rule is only an object in memory; a failed step above skips it, so
    // no half-filled rule reaches the policy.
    if (SUCCEEDED(hr))
        hr = rules->Add(rule.p);
    SysFreeString(bName);
    SysFreeString(bProgram);
    SysFreeString(bPort);
    return hr;
}

// The system's message followed by the code in hex, such as 0x80070005, for errors whose message
// is vague or empty.
std::string HrText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lx", static_cast<unsigned long>(hr));
    return files::SystemError(static_cast<unsigned long>(hr)) + " (" + text + ")";
}

}  // namespace

Facts Read(const std::vector<std::string> &addresses) {
    Facts facts;
    facts.system = Facts::System::kWindows;
    facts.program = U8(ModulePath().c_str());
    ComThread com;
    // RPC_E_CHANGED_MODE means the thread already has COM in another mode, so the calls below can
    // still work. Any other failure gives the addresses back with nothing known about them.
    if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) {
        for (const std::string &address : addresses)
            facts.networks.push_back({address, Category::kUnknown, "", ""});
        return facts;
    }
    ReadNetworks(addresses, &facts);
    facts.policyRead = ReadPolicy(&facts);
    // A partial list could lack the very rule that blocks or allows the bridge, so none is given.
    if (!facts.policyRead)
        facts.rules.clear();
    return facts;
}

std::string ProgramPath() { return U8(ModulePath().c_str()); }

Elevated RunElevated(const std::string &parameters, const std::function<bool()> &giveUp) {
    const std::wstring program = ModulePath();
    const std::wstring args = W(parameters);
    // As ShellExecuteEx asks of its callers.
    ComThread com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (program.empty() || args.empty())
        return {Elevated::Outcome::kFailed, "this program's path is not known"};
    SHELLEXECUTEINFOW info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    // NOCLOSEPROCESS gives the handle waited on below, NOASYNC makes the call finish its work
    // before returning, and NO_UI keeps error boxes away.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = args.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        const DWORD code = GetLastError();
        // This is the code for a consent prompt that was declined, which callers can tell apart
        // from a failed start.
        if (code == ERROR_CANCELLED)
            return {Elevated::Outcome::kRefused, "the administrator's consent was refused"};
        return {Elevated::Outcome::kFailed, "could not start it: " + files::SystemError(code)};
    }
    if (!info.hProcess)
        return {Elevated::Outcome::kFailed, "it started, but its end cannot be waited for"};
    DWORD waited;
    // Waits in slices of 100 ms so that giveUp is asked about ten times a second. A failed wait
    // also leaves the loop and is caught by the test on waited.
    while ((waited = WaitForSingleObject(info.hProcess, 100)) == WAIT_TIMEOUT)
        if (giveUp()) {
            // Closing the handle does not end the other process: it may still add the rules after
            // this returns.
            CloseHandle(info.hProcess);
            return {Elevated::Outcome::kFailed, "stopped waiting for it"};
        }
    DWORD code = 1;
    const bool got = waited == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (!got)
        return {Elevated::Outcome::kFailed, "its end could not be read"};
    if (code != 0)
        return {Elevated::Outcome::kFailed, "it ended with code " + std::to_string(code)};
    return {Elevated::Outcome::kDone, ""};
}

// Needs administrator rights, which it does not ask for itself. If the UDP rule fails, the TCP
// rule stays; running it again finds that rule and widens it instead of adding another.
int AddRules(Profile profile, uint16_t tcpPort, uint16_t udpPort, std::string *error) {
    ComThread com;
    // Stricter than Read: a thread that has COM in another mode is refused here too.
    if (FAILED(com.hr)) {
        *error = "COM: " + HrText(com.hr);
        return 1;
    }
    const std::wstring program = ModulePath();
    Com<INetFwPolicy2> policy;
    Com<INetFwRules> rules;
    HRESULT hr = CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                  reinterpret_cast<void **>(&policy));
    if (SUCCEEDED(hr))
        hr = policy->get_Rules(&rules);
    if (SUCCEEDED(hr))
        hr = AddRule(rules.p, program, NET_FW_IP_PROTOCOL_TCP, tcpPort, profile);
    if (SUCCEEDED(hr))
        hr = AddRule(rules.p, program, NET_FW_IP_PROTOCOL_UDP, udpPort, profile);
    if (FAILED(hr)) {
        *error = "the firewall's rules could not be added: " + HrText(hr);
        return 1;
    }
    return 0;
}

}  // namespace firewall
}  // namespace bridge
