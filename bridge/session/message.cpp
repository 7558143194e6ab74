/*
 * Parses three kinds of text from a page: controller messages, page reports and echoes.
 * ParseMessage and ParsePageReport split the caller's buffer at single spaces into views, check
 * tag and field count, then read each field by its kind; the first failure ends the parse and
 * names the cause. ParseEcho answers only true or false. IsEcho looks at the prefix alone, so a
 * text can pass it and still fail ParseEcho. No state is kept between calls, so judging whether a
 * counter is stale is left to the caller.
 */
#include "session/message.h"

#include <charconv>
#include <string_view>

namespace bridge {

namespace {

// The field count of the full form: tag, hand and fifteen values; either
// form may end with the counter.
constexpr int kFullFields = 17;
constexpr int kIdleFields = 3;
constexpr int kMaxSeqDigits = 15;  // below 2^53: the page counts in doubles

bool ReadFlag(std::string_view field, bool *out, Reject *cause) {
    if (field == "0" || field == "1") {
        *out = field == "1";
        return true;
    }
    *cause = Reject::kFlag;
    return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -?[0-9]{1,3}(\.[0-9]{1,6})? within [low, high].
bool ReadNumber(std::string_view field, double low, double high, double *out, Reject *cause) {
    size_t i = 0;
    if (i < field.size() && field[i] == '-')
        ++i;
    const size_t intStart = i;
    while (i < field.size() && IsDigit(field[i]))
        ++i;
    const size_t intDigits = i - intStart;
    // ".5" fails here for want of a whole part, "12." below for want of decimals, and "1.5x"
    // because text is left over.
    bool shaped = intDigits >= 1 && intDigits <= 3;
    if (shaped && i < field.size()) {
        shaped = field[i] == '.';
        const size_t fracStart = ++i;
        while (i < field.size() && IsDigit(field[i]))
            ++i;
        const size_t fracDigits = i - fracStart;
        shaped = shaped && fracDigits >= 1 && fracDigits <= 6 && i == field.size();
    }
    double value = 0.0;
    if (shaped) {
        // The text is already known to be a plain decimal, which from_chars
        // reads the same in every locale.
        const std::from_chars_result r = std::from_chars(field.data(), field.data() + field.size(), value);
        shaped = r.ec == std::errc() && r.ptr == field.data() + field.size();
    }
    if (!shaped) {
        *cause = Reject::kNumber;
        return false;
    }
    // Shape comes before range: for a field limited to 0 to 1, "2.5" is kRange while "2.5x" is
    // kNumber.
    if (!(value >= low && value <= high)) {
        *cause = Reject::kRange;
        return false;
    }
    *out = value + 0.0;  // "-0" reads as 0
    return true;
}

bool ReadSeq(std::string_view field, uint64_t *out, Reject *cause) {
    if (field.empty() || field.size() > kMaxSeqDigits) {
        *cause = Reject::kNumber;
        return false;
    }
    // At most 15 digits keep the sum far below the limit of 64 bits, so it cannot overflow.
    // Leading zeros are allowed here, unlike in ReadCount: "007" is 7.
    uint64_t value = 0;
    for (char c : field) {
        if (!IsDigit(c)) {
            *cause = Reject::kNumber;
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = value;
    return true;
}

}  // namespace

const char *RejectName(Reject cause) {
    // Having no default label lets a compiler warn when a new cause has no name; the return after
    // the switch covers values outside the enum.
    switch (cause) {
        case Reject::kNone:
            return "accepted";
        case Reject::kLength:
            return "bad length";
        case Reject::kCharacter:
            return "bad character";
        case Reject::kSpacing:
            return "bad spacing";
        case Reject::kTag:
            return "bad version tag";
        case Reject::kHand:
            return "bad hand";
        case Reject::kFieldCount:
            return "wrong field count";
        case Reject::kFlag:
            return "bad flag";
        case Reject::kNumber:
            return "bad number";
        case Reject::kRange:
            return "value out of range";
        case Reject::kNorm:
            return "rotation not unit length";
        case Reject::kWord:
            return "bad word";
    }
    return "unknown";
}

Parsed ParseMessage(const char *data, size_t size) {
    Parsed result;
    // An alias into result: setting it, directly or through a Read function, is all that a failing
    // path needs before it returns result.
    Reject &cause = result.cause;
    if (size == 0 || size > kMaxMessageBytes) {
        cause = Reject::kLength;
        return result;
    }
    // One slot more than the full form, for the counter. A nineteenth field is refused before it
    // would be stored past the end.
    std::string_view fields[kFullFields + 1];
    int count = 0;
    size_t start = 0;
    // Runs one step past the last byte so that the end closes the last field as a space would,
    // without reading data[size]. In "z1 " the final step finds i equal to start, both 3, and
    // reports the trailing space.
    for (size_t i = 0; i <= size; ++i) {
        if (i < size) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c < 0x20 || c > 0x7e) {
                cause = Reject::kCharacter;
                return result;
            }
            if (c != ' ')
                continue;
        }
        if (i == start) {
            cause = Reject::kSpacing;  // an empty field
            return result;
        }
        if (count == kFullFields + 1) {
            cause = Reject::kFieldCount;
            return result;
        }
        fields[count++] = std::string_view(data + start, i - start);
        start = i + 1;
    }

    if (fields[0] != "z1") {
        cause = Reject::kTag;
        return result;
    }
    // "z1" alone is a wrong field count, not a bad hand.
    if (count < 2 || (fields[1] != "L" && fields[1] != "R")) {
        cause = count < 2 ? Reject::kFieldCount : Reject::kHand;
        return result;
    }
    Message &m = result.message;
    m.state.left = fields[1] == "L";
    // Three or four fields without "idle" in third place fall through to the field count check.
    if ((count == kIdleFields || count == kIdleFields + 1) && fields[2] == "idle") {
        m.idle = true;
        m.hasSeq = count == kIdleFields + 1;
        // The result can be ignored: a bad counter has already set cause, and result is returned
        // either way.
        if (m.hasSeq)
            ReadSeq(fields[kIdleFields], &m.seq, &cause);
        return result;
    }
    if (count != kFullFields && count != kFullFields + 1) {
        cause = Reject::kFieldCount;
        return result;
    }
    m.hasSeq = count == kFullFields + 1;
    // Read before the values, so a message with both a bad counter and a bad value reports the
    // counter.
    if (m.hasSeq && !ReadSeq(fields[kFullFields], &m.seq, &cause))
        return result;

    double v[15];
    // Value fields in order: TRIGGER TCLICK GRIP MENU SYSTEM SX SY SCLICK QX QY QZ QW PX PY PZ.
    static const double kLow[15] = {0, 0, 0, 0, 0, -1, -1, 0, -1, -1, -1, -1, -2, -2, -2};
    static const double kHigh[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2};
    static const bool kIsFlag[15] = {false, true,  false, true,  true,  false, false, true,
                                     false, false, false, false, false, false, false};
    for (int f = 0; f < 15; ++f) {
        const std::string_view field = fields[f + 2];
        if (kIsFlag[f]) {
            bool on = false;
            if (!ReadFlag(field, &on, &cause))
                return result;
            v[f] = on ? 1.0 : 0.0;
        } else if (!ReadNumber(field, kLow[f], kHigh[f], &v[f], &cause)) {
            return result;
        }
    }
    // This is the squared length, so the limits 0.81 and 1.21 allow lengths from 0.9 to 1.1. A
    // lone QW of 0.95 gives 0.9025 and passes; 0.85 gives 0.7225 and fails. The quaternion is
    // passed on as sent, not normalised.
    const double norm = v[8] * v[8] + v[9] * v[9] + v[10] * v[10] + v[11] * v[11];
    if (!(norm >= 0.81 && norm <= 1.21)) {
        cause = Reject::kNorm;
        return result;
    }

    phone::State &s = m.state;
    s.trigger = static_cast<float>(v[0]);
    s.triggerClick = v[1] != 0.0;
    s.grip = static_cast<float>(v[2]);
    s.menu = v[3] != 0.0;
    s.system = v[4] != 0.0;
    s.stickX = static_cast<float>(v[5]);
    s.stickY = static_cast<float>(v[6]);
    s.stickClick = v[7] != 0.0;
    for (int i = 0; i < 4; ++i)
        s.quat[i] = static_cast<float>(v[8 + i]);
    for (int i = 0; i < 3; ++i)
        s.pos[i] = static_cast<float>(v[12 + i]);
    return result;
}

namespace {

// The index of field among words, or -1.
template <size_t N>
int WordIndex(std::string_view field, const char *const (&words)[N]) {
    // Callers cast the index to an enum, so each word list must keep the order of its enum's
    // values.
    for (size_t i = 0; i < N; ++i)
        if (field == words[i])
            return static_cast<int>(i);
    return -1;
}

}  // namespace

// ---- the echo ----

namespace {

constexpr char kEchoPrefix[] = "echo ";

// 1 to maxDigits digits, no sign, no leading zero but for "0" itself.
bool ReadCount(std::string_view field, size_t maxDigits, int *out) {
    // Callers ask for at most 9 digits, and 999999999 still fits a 32-bit int; a tenth could
    // overflow value.
    if (field.empty() || field.size() > maxDigits || (field.size() > 1 && field[0] == '0'))
        return false;
    int value = 0;
    for (char c : field) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

}  // namespace

Reject ParsePageReport(const char *data, size_t size, PageReport *out) {
    constexpr int kFields = 7;
    if (size == 0 || size > kMaxPageReportBytes)
        return Reject::kLength;
    std::string_view fields[kFields];
    int count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c < 0x20 || c > 0x7e)
                return Reject::kCharacter;
            if (c != ' ')
                continue;
        }
        if (i == start)
            return Reject::kSpacing;
        // Checked before storing, since this array has no spare slot; an eighth field is refused
        // here and fewer than seven after the loop.
        if (count == kFields)
            return Reject::kFieldCount;
        fields[count++] = std::string_view(data + start, i - start);
        start = i + 1;
    }
    if (fields[0] != "z1")
        return Reject::kTag;
    if (count != kFields)
        return Reject::kFieldCount;
    static const char *const kKind[] = {"page"};
    static const char *const kStage[] = {"open", "started"};
    static const char *const kMotion[] = {"wait", "ok", "refused", "none"};
    static const char *const kView[] = {"shown", "hidden", "closed"};
    static const char *const kLink[] = {"ws", "ws-refused"};
    const int kind = WordIndex(fields[1], kKind), stage = WordIndex(fields[2], kStage),
              motion = WordIndex(fields[3], kMotion), view = WordIndex(fields[4], kView),
              link = WordIndex(fields[5], kLink);
    // One cause serves all five words, so the log name does not tell which was wrong.
    if (kind < 0 || stage < 0 || motion < 0 || view < 0 || link < 0)
        return Reject::kWord;
    Reject cause = Reject::kNone;
    uint64_t seq = 0;
    if (!ReadSeq(fields[6], &seq, &cause))
        return cause;
    // *out is written only from here on, so a rejected report leaves the caller's copy as it was.
    out->seq = seq;
    out->stage = static_cast<PageStage>(stage);
    out->motion = static_cast<PageMotion>(motion);
    out->view = static_cast<PageView>(view);
    out->link = static_cast<PageLink>(link);
    return Reject::kNone;
}

bool IsEcho(const char *data, size_t size) {
    // sizeof counts the terminating zero, hence the minus one: the prefix is five characters. The
    // size test comes first so that the view never reaches past the data.
    return size >= sizeof(kEchoPrefix) - 1 && std::string_view(data, sizeof(kEchoPrefix) - 1) == kEchoPrefix;
}

bool ParseEcho(const char *data, size_t size, Echo *out) {
    if (!IsEcho(data, size) || size > kMaxMessageBytes)
        return false;
    // IsEcho has made sure of at least five bytes, so the subtraction cannot wrap.
    std::string_view rest(data + sizeof(kEchoPrefix) - 1, size - (sizeof(kEchoPrefix) - 1));
    std::string_view fields[3];
    for (int i = 0; i < 3; ++i) {
        const size_t space = rest.find(' ');
        // The first two fields must have a space after them and the third must not, so "7 - 20"
        // splits into three while a fourth field or a trailing space fails. Empty fields get
        // through here and are refused by ReadCount.
        if ((i < 2) != (space != std::string_view::npos))
            return false;
        fields[i] = rest.substr(0, space);
        rest = i < 2 ? rest.substr(space + 1) : std::string_view();
    }
    int id = 0, roundTrip = -1, predict = 0;
    if (!ReadCount(fields[0], 9, &id) || id == 0)
        return false;
    // "-" leaves roundTrip at -1, the mark for not measured yet.
    if (fields[1] != "-" && !ReadCount(fields[1], 5, &roundTrip))
        return false;
    if (!ReadCount(fields[2], 2, &predict) || predict > kMaxPredictMs)
        return false;
    // Copied, because the views point into the caller's buffer. Having passed ReadCount, the text
    // is digits only with no leading zero.
    out->id = std::string(fields[0]);
    out->roundTripMs = roundTrip;
    out->predictMs = predict;
    return true;
}

}  // namespace bridge
