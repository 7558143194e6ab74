// Feeds arbitrary bytes to the datagram decoder.
#include "phone_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly sized, so AddressSanitizer flags any read past the terminator.
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text)
        return 0;
    if (size)
        std::memcpy(text, data, size);
    text[size] = '\0';

    const PhonePacket p = DecodePhonePacket(text);
    // Reading the bools back lets UBSan check they hold 0 or 1.
    if (p.leftHand + p.triggerClick + p.menu + p.system + p.stickClick > 5)
        std::abort();

    std::free(text);
    return 0;
}
